#pragma once

// What a decoder shows, from the GIF's own bytes: each frame decoded and
// laid over the screen with its offset, transparency and the disposal of
// the frame before it (2 clears to transparent, 3 restores what was under
// it). The size budget measures its quality on these screens, so that the
// measure is the file's, whatever the encoder did on its way there.
// Internal to the core; interlaced images are taken as damage (the encoder
// writes none).

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ShownFrames {
public:
    // `gif` must outlive the object.
    explicit ShownFrames(const std::string& gif);

    // Moves to the next frame; false at the trailer, or when the data is
    // damaged (damaged() then says so).
    bool next();
    bool damaged() const { return broken; }

    int32_t width() const { return screenWidth; }
    int32_t height() const { return screenHeight; }
    // Screen pixels 0x00RRGGBB, 0xFF000000 where nothing is drawn.
    const std::vector<uint32_t>& screen() const { return canvas; }
    // Hundredths of a second the frame is shown.
    int32_t delay() const { return frameDelay; }

private:
    bool fail();
    bool byte(uint8_t& value);
    bool word(uint32_t& value);
    bool skipSubBlocks();
    bool readTable(int32_t entries, std::vector<uint32_t>& table);
    bool decodeImage(const std::vector<uint32_t>& table, int32_t left, int32_t top, int32_t width, int32_t height);

    const std::string& bytes;
    size_t at = 0;
    bool broken = false;
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    std::vector<uint32_t> globalTable;
    std::vector<uint32_t> canvas;
    std::vector<uint32_t> beforeFrame;
    int32_t frameDelay = 0;
    // Of the frame shown now, applied before the next is drawn.
    int32_t disposal = 0;
    int32_t frameLeft = 0, frameTop = 0, frameWidth = 0, frameHeight = 0;
};
