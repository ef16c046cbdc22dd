/*
 * Reads a GIF held in memory and keeps the screen as it stands after each frame. One cursor runs
 * through the bytes: the constructor takes the header and global table, and each next() first
 * disposes of the frame before, then reads blocks up to an image, whose indices decodeImage()
 * unpacks and lays over the canvas. The disposal and rectangle of the frame shown are kept between
 * calls, because they are applied only when the next one is asked for. Damage is final: once it is
 * flagged, next() goes no further.
 */
#include "ShownFrames.h"

#include <algorithm>

namespace {

// Table colours have a zero top byte, so none can equal this; it also marks the transparent entry
// in a frame's table.
constexpr uint32_t kNothingDrawn = 0xFF000000u;
constexpr int32_t kLargestCode = 4095;

}  // namespace

ShownFrames::ShownFrames(const std::string& gif) : bytes(gif) {
    if (bytes.compare(0, 6, "GIF89a") != 0 && bytes.compare(0, 6, "GIF87a") != 0) {
        fail();
        return;
    }
    at = 6;
    uint32_t w = 0, h = 0;
    uint8_t packed = 0, background = 0, aspect = 0;
    if (!word(w) || !word(h) || !byte(packed) || !byte(background) || !byte(aspect)) return;
    screenWidth = static_cast<int32_t>(w);
    screenHeight = static_cast<int32_t>(h);
    // The low three bits give the size: 0 means 2 entries, 7 means 256.
    if (packed & 0x80) readTable(2 << (packed & 7), globalTable);
    canvas.assign(static_cast<size_t>(screenWidth) * static_cast<size_t>(screenHeight), kNothingDrawn);
}

bool ShownFrames::fail() {
    broken = true;
    return false;
}

bool ShownFrames::byte(uint8_t& value) {
    if (at >= bytes.size()) return fail();
    value = static_cast<uint8_t>(bytes[at++]);
    return true;
}

bool ShownFrames::word(uint32_t& value) {
    uint8_t low = 0, high = 0;
    if (!byte(low) || !byte(high)) return false;
    // Low byte first: 0x40 then 0x01 gives 0x0140 = 320.
    value = static_cast<uint32_t>(low | high << 8);
    return true;
}

bool ShownFrames::skipSubBlocks() {
    for (uint8_t size = 0;;) {
        if (!byte(size)) return false;
        if (size == 0) return true;
        // This may pass the end of the data; the next byte() then reports the damage.
        at += size;
    }
}

bool ShownFrames::readTable(int32_t entries, std::vector<uint32_t>& table) {
    table.assign(static_cast<size_t>(entries), 0);
    for (uint32_t& color : table) {
        uint8_t r = 0, g = 0, b = 0;
        if (!byte(r) || !byte(g) || !byte(b)) return false;
        color = static_cast<uint32_t>(r << 16 | g << 8 | b);
    }
    return true;
}

bool ShownFrames::next() {
    // A trailer found here leaves the cursor and the canvas alone, so the last frame stays on the
    // screen and a repeated call gives false again.
    if (broken || (at < bytes.size() && bytes[at] == 0x3B)) return false;
    // The frame before goes as its disposal says.
    if (disposal == 2) {
        // A frame may reach past the screen, so the rectangle is clipped: left 90 and width 20 on
        // a screen 100 wide clear columns 90 to 99.
        for (int32_t y = frameTop; y < std::min(frameTop + frameHeight, screenHeight); ++y) {
            for (int32_t x = frameLeft; x < std::min(frameLeft + frameWidth, screenWidth); ++x) {
                canvas[static_cast<size_t>(y) * screenWidth + x] = kNothingDrawn;
            }
        }
    } else if (disposal == 3) {
        canvas = beforeFrame;
    }
    // These start afresh in each call, so a control block counts for one image only.
    int32_t nextDisposal = 0;
    int32_t nextDelay = 0;
    int32_t transparent = -1;
    for (;;) {
        uint8_t introducer = 0;
        if (!byte(introducer)) return false;
        if (introducer == 0x3B) return false;
        if (introducer == 0x21) {
            uint8_t label = 0;
            if (!byte(label)) return false;
            if (label == 0xF9) {
                uint8_t size = 0, packed = 0, index = 0;
                uint32_t delay = 0;
                if (!byte(size) || size != 4 || !byte(packed) || !word(delay) || !byte(index)) return fail();
                // The shift binds before the mask: 0x09 gives 2 & 7 = disposal 2, and its lowest
                // bit makes the index transparent.
                nextDisposal = packed >> 2 & 7;
                nextDelay = static_cast<int32_t>(delay);
                transparent = (packed & 1) ? index : -1;
            }
            // After a control block this takes the closing zero; for other extensions, the whole
            // content.
            if (!skipSubBlocks()) return false;
            continue;
        }
        if (introducer != 0x2C) return fail();
        uint32_t l = 0, t = 0, w = 0, h = 0;
        uint8_t packed = 0;
        if (!word(l) || !word(t) || !word(w) || !word(h) || !byte(packed)) return false;
        if (packed & 0x40) return fail();
        std::vector<uint32_t> localTable;
        if ((packed & 0x80) && !readTable(2 << (packed & 7), localTable)) return false;
        // A copy, since the transparent entry is overwritten for this frame and the global table
        // must keep its colour for later ones.
        std::vector<uint32_t> table = (packed & 0x80) ? localTable : globalTable;
        if (transparent >= 0 && transparent < static_cast<int32_t>(table.size())) {
            table[static_cast<size_t>(transparent)] = kNothingDrawn;
        }
        frameLeft = static_cast<int32_t>(l);
        frameTop = static_cast<int32_t>(t);
        frameWidth = static_cast<int32_t>(w);
        frameHeight = static_cast<int32_t>(h);
        // Saved after the previous frame's disposal and before this one is drawn, which is the
        // state to come back to.
        if (nextDisposal == 3) beforeFrame = canvas;
        disposal = nextDisposal;
        frameDelay = nextDelay;
        return decodeImage(table, frameLeft, frameTop, frameWidth, frameHeight);
    }
}

bool ShownFrames::decodeImage(const std::vector<uint32_t>& table, int32_t imageLeft, int32_t imageTop,
                              int32_t imageWidth, int32_t imageHeight) {
    uint8_t minimumCodeSize = 0;
    if (!byte(minimumCodeSize) || minimumCodeSize < 1 || minimumCodeSize > 11) return fail();
    std::string data;
    for (uint8_t size = 0;;) {
        if (!byte(size)) return false;
        if (size == 0) break;
        // Checked first because append() would quietly take fewer bytes at the end of the data.
        if (at + size > bytes.size()) return fail();
        data.append(bytes, at, size);
        at += size;
    }

    // With a minimum size of 8, clear is 256, end is 257, the first defined code is 258 and codes
    // start at 9 bits.
    const int32_t clear = 1 << minimumCodeSize;
    const int32_t end = clear + 1;
    // A prefix of -1 marks a single index and ends the walk below.
    std::vector<int32_t> prefix(kLargestCode + 1, -1);
    std::vector<uint8_t> suffix(kLargestCode + 1, 0);
    for (int32_t c = 0; c < clear; ++c) suffix[static_cast<size_t>(c)] = static_cast<uint8_t>(c);
    int32_t codeSize = minimumCodeSize + 1;
    int32_t nextCode = clear + 2;
    int32_t previous = -1;
    const size_t pixels = static_cast<size_t>(imageWidth) * static_cast<size_t>(imageHeight);
    std::vector<uint8_t> indices;
    indices.reserve(pixels);
    std::vector<uint8_t> string;
    uint32_t bits = 0;
    int32_t bitCount = 0;
    size_t in = 0;
    while (indices.size() < pixels) {
        // Codes are packed from the low bits up. At most 11 bits are waiting before a byte is
        // added, so 32 bits suffice.
        while (bitCount < codeSize && in < data.size()) {
            bits |= static_cast<uint32_t>(static_cast<uint8_t>(data[in++])) << bitCount;
            bitCount += 8;
        }
        if (bitCount < codeSize) break;
        const int32_t code = static_cast<int32_t>(bits & ((1u << codeSize) - 1));
        bits >>= codeSize;
        bitCount -= codeSize;
        if (code == clear) {
            codeSize = minimumCodeSize + 1;
            // Old entries need no wiping: codes beyond nextCode are refused, and entries are
            // rewritten before they can be used.
            nextCode = clear + 2;
            previous = -1;
            continue;
        }
        if (code == end) break;
        if (code > nextCode || (code == nextCode && previous < 0)) return fail();
        // The string of `code`, or for the code being defined, the previous
        // string and its own first index.
        const int32_t walkFrom = code == nextCode ? previous : code;
        string.clear();
        // The chain runs from the last index to the first, hence the reversal.
        for (int32_t c = walkFrom; c >= 0; c = prefix[static_cast<size_t>(c)]) string.push_back(suffix[static_cast<size_t>(c)]);
        std::reverse(string.begin(), string.end());
        if (code == nextCode) string.push_back(string.front());
        indices.insert(indices.end(), string.begin(), string.end());
        // The first code after a clear has no previous string to extend, and a full table stays as
        // it is until a clear.
        if (previous >= 0 && nextCode <= kLargestCode) {
            prefix[static_cast<size_t>(nextCode)] = previous;
            suffix[static_cast<size_t>(nextCode)] = string.front();
            ++nextCode;
            // Once 511 is defined, nextCode is 512 = 1 << 9, so the next code is read with 10
            // bits.
            if (nextCode == 1 << codeSize && codeSize < 12) ++codeSize;
        }
        previous = code;
    }
    // The last string may overshoot the image, and the surplus is ignored; too few indices count
    // as damage.
    if (indices.size() < pixels) return fail();

    for (int32_t y = 0; y < imageHeight; ++y) {
        const int32_t screenY = imageTop + y;
        // Offsets are unsigned in the file, so only the right and bottom edges need a check.
        if (screenY >= screenHeight) break;
        for (int32_t x = 0; x < imageWidth; ++x) {
            const int32_t screenX = imageLeft + x;
            if (screenX >= screenWidth) break;
            const uint8_t index = indices[static_cast<size_t>(y) * imageWidth + x];
            if (index >= table.size()) return fail();
            const uint32_t color = table[index];
            if (color != kNothingDrawn) canvas[static_cast<size_t>(screenY) * screenWidth + screenX] = color;
        }
    }
    return true;
}
