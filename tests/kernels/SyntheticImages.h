#pragma once

// Deterministic pictures for the kernel tests, the fuzz seeds and the
// benchmarks, as host frame bytes: per pixel an unused byte, then red,
// green and blue. The same name, size and seed always give the same bytes.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace synthetic {

// splitmix64: small, fast and the same on every platform.
class Random {
public:
    explicit Random(uint64_t seed) : state(seed) {}
    uint64_t next() {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // Uniform in [0, bound).
    uint32_t below(uint32_t bound) { return static_cast<uint32_t>(next() % bound); }
    uint8_t byte() { return static_cast<uint8_t>(next() >> 56); }

private:
    uint64_t state;
};

enum class Picture {
    Photo,         // smooth light, textured surfaces and sensor noise
    Gradient,      // three linear ramps, few distinct colours per row
    Noise,         // every channel of every pixel random
    SingleColour,  // one colour throughout
    FewColours,    // large flat patches of eight colours, edge values 0 and 255
};

inline const char* pictureName(Picture picture) {
    switch (picture) {
        case Picture::Photo: return "photo";
        case Picture::Gradient: return "gradient";
        case Picture::Noise: return "noise";
        case Picture::SingleColour: return "single-colour";
        case Picture::FewColours: return "few-colours";
    }
    return "?";
}

// Bilinear value noise on a lattice of `cell` pixels, smoothstep-eased.
class ValueNoise {
public:
    ValueNoise(int width, int height, int cell, Random& random)
        : cell(cell), columns(width / cell + 2), rows(height / cell + 2),
          lattice(static_cast<size_t>(columns) * rows) {
        for (float& value : lattice) value = static_cast<float>(random.below(1 << 16)) / 65535.0f - 0.5f;
    }
    float at(int x, int y) const {
        const int cx = x / cell;
        const int cy = y / cell;
        const float fx = ease(static_cast<float>(x % cell) / cell);
        const float fy = ease(static_cast<float>(y % cell) / cell);
        const float top = mix(node(cx, cy), node(cx + 1, cy), fx);
        const float bottom = mix(node(cx, cy + 1), node(cx + 1, cy + 1), fx);
        return mix(top, bottom, fy);
    }

private:
    static float ease(float t) { return t * t * (3.0f - 2.0f * t); }
    static float mix(float a, float b, float t) { return a + (b - a) * t; }
    float node(int cx, int cy) const { return lattice[static_cast<size_t>(cy) * columns + cx]; }

    int cell;
    int columns;
    int rows;
    std::vector<float> lattice;
};

inline uint8_t clampToByte(float value) {
    return static_cast<uint8_t>(std::min(255.0f, std::max(0.0f, std::round(value))));
}

inline std::vector<uint8_t> hostFrame(Picture picture, int width, int height, uint64_t seed) {
    std::vector<uint8_t> bytes(static_cast<size_t>(width) * height * 4);
    Random random(seed);
    const uint8_t flat[3] = {random.byte(), random.byte(), random.byte()};
    const uint8_t palette[8][3] = {{0, 0, 0},       {255, 255, 255}, {255, 0, 0},   {0, 255, 0},
                                   {0, 0, 255},     {255, 255, 0},   {0, 128, 255}, {random.byte(), 77, 200}};
    // Brightness and two colour fields vary slowly; a fine texture adds
    // surface detail to the brightness.
    std::vector<ValueNoise> coarse;
    for (int field = 0; field < 3; ++field) coarse.emplace_back(width, height, 48, random);
    const ValueNoise fine(width, height, 6, random);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* pixel = &bytes[(static_cast<size_t>(y) * width + x) * 4];
            pixel[0] = random.byte();  // never read by the encoder
            const float u = width > 1 ? static_cast<float>(x) / (width - 1) : 0.0f;
            const float v = height > 1 ? static_cast<float>(y) / (height - 1) : 0.0f;
            // Brightness carries most of a photograph's detail: soft light,
            // a textured surface, and grain shared by the three channels.
            const float luma = 115.0f + 55.0f * std::sin(1.6f * u + 2.2f * v) + 140.0f * coarse[0].at(x, y) +
                               30.0f * fine.at(x, y) + static_cast<float>(random.below(3)) - 1.0f;
            for (int channel = 0; channel < 3; ++channel) {
                uint8_t value = 0;
                switch (picture) {
                    case Picture::Photo: {
                        const float tint[3] = {1.1f, -0.45f, 1.3f};
                        const float chroma = 40.0f * (channel == 2 ? coarse[2].at(x, y) : coarse[1].at(x, y));
                        value = clampToByte(luma + tint[channel] * chroma);
                        break;
                    }
                    case Picture::Gradient:
                        value = clampToByte(255.0f * (channel == 0 ? u : channel == 1 ? v : (u + v) / 2));
                        break;
                    case Picture::Noise:
                        value = random.byte();
                        break;
                    case Picture::SingleColour:
                        value = flat[channel];
                        break;
                    case Picture::FewColours:
                        value = palette[((x / 16) * 3 + (y / 16) * 5) % 8][channel];
                        break;
                }
                pixel[1 + channel] = value;
            }
        }
    }
    return bytes;
}

// The encoder's own first step: host bytes to red, green, blue triples.
inline std::vector<uint8_t> rgbFromHost(const std::vector<uint8_t>& host) {
    std::vector<uint8_t> rgb(host.size() / 4 * 3);
    for (size_t p = 0; p < host.size() / 4; ++p) {
        rgb[3 * p] = host[4 * p + 1];
        rgb[3 * p + 1] = host[4 * p + 2];
        rgb[3 * p + 2] = host[4 * p + 3];
    }
    return rgb;
}

}  // namespace synthetic
