#pragma once

// Decodes a GIF with giflib, an independent decoder, into plain values that
// tests compare with what the encoder was asked to write.

#include <cstdint>
#include <string>
#include <vector>

struct DecodedFrame {
    int left = 0;
    int top = 0;
    int width = 0;
    int height = 0;
    bool hasLocalPalette = false;
    std::vector<uint8_t> palette;   // 3 bytes per entry, the colour table in force
    std::vector<uint8_t> indices;   // one per pixel, row by row
    bool hasControl = false;
    int delay = 0;                  // hundredths of a second
    int disposal = 0;
    int transparentIndex = -1;      // -1 when the transparency flag is clear
};

struct DecodedGif {
    bool ok = false;
    std::string error;
    int screenWidth = 0;
    int screenHeight = 0;
    bool hasGlobalPalette = false;
    int loopCount = -1;             // -1 when no NETSCAPE2.0 block is present
    std::vector<DecodedFrame> frames;
};

DecodedGif decodeGif(const std::string& bytes);
DecodedGif decodeGif(const uint8_t* bytes, size_t size);
