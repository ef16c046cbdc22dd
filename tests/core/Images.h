#pragma once

// Test images as RGB pixel buffers, their host frame form, and the palette
// and indices that a NeuQuant network of their own gives them.

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "encoder/Kernels.h"
#include "quantizer/NeuQuant.h"

using Rgb = std::vector<uint8_t>;  // 3 bytes per pixel: red, green, blue

inline Rgb noiseImage(int width, int height, uint32_t seed) {
    std::mt19937 random(seed);
    Rgb rgb(static_cast<size_t>(width) * static_cast<size_t>(height) * 3);
    for (uint8_t& byte : rgb) byte = static_cast<uint8_t>(random() & 0xFF);
    return rgb;
}

inline Rgb gradientImage(int width, int height) {
    Rgb rgb;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            rgb.push_back(static_cast<uint8_t>(x * 255 / (width > 1 ? width - 1 : 1)));
            rgb.push_back(static_cast<uint8_t>(y * 255 / (height > 1 ? height - 1 : 1)));
            rgb.push_back(static_cast<uint8_t>((x + y) * 255 / (width + height)));
        }
    }
    return rgb;
}

// Four colours in diagonal stripes.
inline Rgb fewColourImage(int width, int height) {
    static const uint8_t colours[4][3] = {{230, 30, 30}, {20, 160, 60}, {40, 40, 220}, {250, 250, 250}};
    Rgb rgb;
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint8_t* colour = colours[((x + y) / 3) % 4];
            rgb.insert(rgb.end(), colour, colour + 3);
        }
    }
    return rgb;
}

inline Rgb solidImage(int width, int height, uint8_t red, uint8_t green, uint8_t blue) {
    Rgb rgb;
    for (int i = 0; i < width * height; ++i) rgb.insert(rgb.end(), {red, green, blue});
    return rgb;
}

// Host layout: a byte the encoder must ignore, then red, green, blue.
inline std::vector<uint8_t> hostFrame(const Rgb& rgb, uint8_t ignoredByte = 0xA5) {
    std::vector<uint8_t> host;
    host.reserve(rgb.size() / 3 * 4);
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        host.insert(host.end(), {ignoredByte, rgb[i], rgb[i + 1], rgb[i + 2]});
    }
    return host;
}

struct Quantized {
    std::vector<uint8_t> table;    // 768 bytes
    std::vector<uint8_t> indices;  // one per pixel
};

// Forces the plain reference path for as long as it lives.
class PlainKernelsScope {
public:
    PlainKernelsScope() : wasPlain_(std::strcmp(flickerloomKernelName(), "plain") == 0) {
        flickerloomForcePlainKernels(true);
    }
    ~PlainKernelsScope() { flickerloomForcePlainKernels(wasPlain_); }
    PlainKernelsScope(const PlainKernelsScope&) = delete;
    PlainKernelsScope& operator=(const PlainKernelsScope&) = delete;

private:
    bool wasPlain_;
};

// What the encoder must produce for a frame: a network trained on the same
// buffer with the same factor gives the palette, and map() the indices. The
// reference takes the plain path, whatever kernels the encoder runs.
inline Quantized quantizeReference(const Rgb& rgb, int32_t sampleFactor) {
    const PlainKernelsScope plain;
    Quantized result;
    NeuQuant quantizer(rgb.data(), rgb.size(), sampleFactor);
    uint8_t* table = quantizer.process();
    if (!table) return result;
    result.table.assign(table, table + 768);
    std::free(table);
    for (size_t i = 0; i + 2 < rgb.size(); i += 3) {
        result.indices.push_back(static_cast<uint8_t>(quantizer.map(rgb[i], rgb[i + 1], rgb[i + 2])));
    }
    return result;
}

// The palette index that a transparent colour must get: the used entry at
// the least squared distance, the lowest index on a tie, 0 when none is used.
inline int nearestUsedEntry(const std::vector<uint8_t>& table, const std::vector<bool>& used, uint32_t colour) {
    const int red = static_cast<int>((colour >> 16) & 0xFF);
    const int green = static_cast<int>((colour >> 8) & 0xFF);
    const int blue = static_cast<int>(colour & 0xFF);
    int best = 0;
    int bestDistance = 1 << 24;
    for (int k = 0; k < 256; ++k) {
        const int dr = red - table[3 * static_cast<size_t>(k)];
        const int dg = green - table[3 * static_cast<size_t>(k) + 1];
        const int db = blue - table[3 * static_cast<size_t>(k) + 2];
        const int distance = dr * dr + dg * dg + db * db;
        if (used[static_cast<size_t>(k)] && distance < bestDistance) {
            best = k;
            bestDistance = distance;
        }
    }
    return best;
}

inline void markUsed(std::vector<bool>& used, const std::vector<uint8_t>& indices) {
    used.resize(256);
    for (uint8_t index : indices) used[index] = true;
}

inline std::string bytesAt(const std::string& stream, size_t offset, size_t count) {
    return offset <= stream.size() ? stream.substr(offset, count) : std::string();
}

inline std::string asBytes(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

inline std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char byte : bytes) {
        if (!text.empty()) text += ' ';
        text += digits[byte >> 4];
        text += digits[byte & 15];
    }
    return text;
}
