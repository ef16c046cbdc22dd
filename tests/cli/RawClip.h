#pragma once

// A scratch directory holding frames of one size as raw RGBA, clip.raw, for
// tests that run the tool on them and compare with the class's bytes.

#include <cstdint>
#include <string>
#include <vector>

#include "CliRunner.h"

class RawClip {
public:
    RawClip(std::vector<std::vector<uint8_t>> frames, uint32_t width, uint32_t height);

    // The tool's output for these extra arguments, "" when it fails.
    std::string encode(const std::vector<std::string>& options) const;

    const std::vector<std::vector<uint8_t>>& frames() const { return clipFrames; }
    uint32_t width() const { return clipWidth; }
    uint32_t height() const { return clipHeight; }
    const std::string& path() const { return directory.path(); }

private:
    ScratchDirectory directory;
    std::vector<std::vector<uint8_t>> clipFrames;
    uint32_t clipWidth;
    uint32_t clipHeight;
};
