#pragma once

// A decoder for GIF image data (the code-size byte, the LZW code stream in
// data sub-blocks, the block terminator), written apart from the encoder.
// It is stricter than a viewer: it wants a clear code first, an end code
// last, sub-blocks of at most 254 bytes and nothing after the terminator,
// so that a stream another decoder would quietly patch up is refused.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct LzwDecoded {
    bool ok = false;
    std::string error;
    int minCodeSize = 0;
    std::vector<uint8_t> indices;
};

LzwDecoded decodeGifImageData(const uint8_t* data, size_t size);
