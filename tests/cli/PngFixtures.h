#pragma once

// Writes PNG files of every colour type and bit depth from pixels in the
// encoder's host layout (alpha, red, green, blue), so a test knows exactly
// which frame the tool should read back.

#include <cstdint>
#include <string>
#include <vector>

struct PngKind {
    const char* name;
    int colorType;  // PNG_COLOR_TYPE_*
    int bitDepth;
    // Palette and grey images only: carry transparency in a tRNS chunk.
    bool transparencyChunk = false;
    bool interlaced = false;
};

// Grey kinds take red as the grey level and need red = green = blue; at
// depths below 8 the level must be a multiple of 255 / (2^depth - 1).
// Palette kinds take up to 2^depth distinct pixels.
bool writePng(const std::string& path, const PngKind& kind, uint32_t width, uint32_t height,
              const std::vector<uint8_t>& hostPixels);

// Pixels that `kind` represents exactly, different for each `seed`, with
// partly and fully transparent pixels of bright colours where the kind has
// alpha, so that any blending onto a background would show.
std::vector<uint8_t> pixelsFor(const PngKind& kind, uint32_t width, uint32_t height, int seed);
