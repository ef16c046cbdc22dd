#include "encoder/FrameSteps.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "quantizer/NeuQuant.h"
#include "quantizer/PaletteRefiner.h"

int32_t sampleFactorForQuality(int32_t quality) { return quality > 0 ? quality : 1; }

bool rgbByteCountFits(uint32_t pixelCount) {
    return 3 * static_cast<uint64_t>(pixelCount) <= std::numeric_limits<uint32_t>::max();
}

void hostPixelsToRgbPlain(const uint8_t* host, uint32_t pixelCount, uint8_t* rgb) {
    for (uint32_t p = 0; p < pixelCount; ++p) {
        rgb[3 * static_cast<size_t>(p)] = host[4 * static_cast<size_t>(p) + 1];
        rgb[3 * static_cast<size_t>(p) + 1] = host[4 * static_cast<size_t>(p) + 2];
        rgb[3 * static_cast<size_t>(p) + 2] = host[4 * static_cast<size_t>(p) + 3];
    }
}

void hostPixelsToRgb(const uint8_t* host, uint32_t pixelCount, uint8_t* rgb) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // A word a pixel: its three colour bytes, shifted down, stored as four
    // bytes whose last the next pixel overwrites; the last pixel goes
    // byte by byte so nothing is written past the buffer. Twice as fast as
    // three byte moves.
    uint32_t p = 0;
    for (; p + 1 < pixelCount; ++p) {
        uint32_t word;
        std::memcpy(&word, host + 4 * static_cast<size_t>(p), sizeof word);
        word >>= 8;
        std::memcpy(rgb + 3 * static_cast<size_t>(p), &word, sizeof word);
    }
    hostPixelsToRgbPlain(host + 4 * static_cast<size_t>(p), pixelCount - p, rgb + 3 * static_cast<size_t>(p));
#else
    hostPixelsToRgbPlain(host, pixelCount, rgb);
#endif
}

uint8_t* quantizeRgbPixels(const uint8_t* rgb, uint32_t pixelCount, int32_t sampleFactor, int32_t refineSteps,
                           uint8_t* indices, bool (&entryUsed)[256]) {
    auto* quantizer = new (std::nothrow) NeuQuant(rgb, 3 * static_cast<uint64_t>(pixelCount), sampleFactor);
    if (!quantizer) return nullptr;
    uint8_t* table = quantizer->process();
    if (table && refineSteps <= 0) {
        quantizer->mapPixels(rgb, pixelCount, indices);
        for (uint32_t i = 0; i < pixelCount; ++i) entryUsed[indices[i]] = true;
    }
    delete quantizer;
    // The refinement maps the pixels itself, by squared distance.
    if (table && refineSteps > 0 && !refinePalette(rgb, pixelCount, refineSteps, table, indices, entryUsed)) {
        std::free(table);
        return nullptr;
    }
    return table;
}
