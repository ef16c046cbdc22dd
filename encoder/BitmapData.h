#pragma once

#include <cstdint>

// A non-owning view of one frame of host pixels: 4 bytes per pixel (an ignored
// byte, then red, green, blue), rows top to bottom. The bytes stay the
// caller's; the encoder reads them only during the addFrame call.
class BitmapData {
public:
    BitmapData(const uint8_t* bytes, uint32_t pixelCount) : bytes(bytes), pixelCount(pixelCount) {}

    const uint8_t* bytes;
    uint32_t pixelCount;
};
