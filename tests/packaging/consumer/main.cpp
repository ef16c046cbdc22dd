// Encodes a two-frame animation and checks its frame: header, trailer, size.
#include "encoder/Flickerloom.h"

#include <cstdio>
#include <vector>

int main() {
    const uint32_t width = 16;
    const uint32_t height = 8;
    std::vector<uint8_t> pixels(width * height * 4);
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<uint8_t>(i * 7);

    Flickerloom encoder;
    encoder.setRepeat(0);
    encoder.setDelay(100);
    encoder.start();
    for (int frame = 0; frame < 2; ++frame) {
        if (!encoder.addFrame(pixels.data(), width * height, width, height)) return 1;
    }
    encoder.finish();
    const std::string gif = encoder.getStream()->str();
    const bool ok = gif.compare(0, 6, "GIF89a") == 0 && gif.back() == 0x3B && gif.size() > 1605;
    std::printf("%s: %zu bytes\n", ok ? "ok" : "bad", gif.size());
    return ok ? 0 : 1;
}
