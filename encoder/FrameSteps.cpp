#include "encoder/FrameSteps.h"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>

#include "encoder/DitherLookup.h"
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

namespace {

// Maps the frame's pixels with `dither`, by squared distance to the entries
// of `colorTable`; false when memory runs out.
bool ditherPixels(const uint8_t* rgb, uint32_t pixelCount, const DitherSettings& dither, int32_t rowWidth,
                  const uint8_t* colorTable, uint8_t* indices) {
    if (pixelCount == 0) return true;
    const uint32_t width = rowWidth > 0 ? static_cast<uint32_t>(rowWidth) : pixelCount;
    const uint32_t rows = pixelCount / width;
    const size_t shown = static_cast<size_t>(rows) * width;
    // The whole rows, then any pixels past them (never shown) as a row.
    const DitherArea areas[2] = {{0, 0, static_cast<int32_t>(width), static_cast<int32_t>(rows)},
                                 {0, static_cast<int32_t>(rows), static_cast<int32_t>(pixelCount - shown), 1}};
    const size_t starts[2] = {0, shown};
    try {
        const PaletteMapper mapper(colorTable, 256, -1);
        DitherLookup lookup(colorTable, mapper);
        for (int32_t k = 0; k < 2; ++k) {
            const uint8_t* pixels = rgb + 3 * starts[k];
            const bool done = dither.mode == DitherMode::ordered
                                  ? orderedDither(pixels, areas[k], dither.strength, lookup, indices + starts[k])
                                  : diffusionDither(pixels, areas[k], dither.strength, lookup, indices + starts[k]);
            if (!done) return false;
        }
    } catch (const std::bad_alloc&) {
        return false;
    }
    return true;
}

}  // namespace

uint8_t* quantizeRgbPixels(const uint8_t* rgb, uint32_t pixelCount, int32_t sampleFactor, int32_t refineSteps,
                           uint8_t* indices, bool (&entryUsed)[256]) {
    return quantizeRgbPixels(rgb, pixelCount, sampleFactor, refineSteps, DitherSettings{}, 0, indices, entryUsed);
}

uint8_t* quantizeRgbPixels(const uint8_t* rgb, uint32_t pixelCount, int32_t sampleFactor, int32_t refineSteps,
                           const DitherSettings& dither, int32_t rowWidth, uint8_t* indices, bool (&entryUsed)[256]) {
    const bool dithering = dither.mode != DitherMode::none;
    auto* quantizer = new (std::nothrow) NeuQuant(rgb, 3 * static_cast<uint64_t>(pixelCount), sampleFactor);
    if (!quantizer) return nullptr;
    uint8_t* table = quantizer->process();
    bool mapped = true;
    if (table && refineSteps <= 0) {
        if (dithering) {
            mapped = ditherPixels(rgb, pixelCount, dither, rowWidth, table, indices);
        } else {
            quantizer->mapPixels(rgb, pixelCount, indices);
        }
    }
    delete quantizer;
    if (table && refineSteps > 0) {
        // The refinement maps the pixels itself, by squared distance; with
        // dithering they are mapped again, and only those indices count.
        bool refinedUsed[256] = {};
        mapped = refinePalette(rgb, pixelCount, refineSteps, table, indices, dithering ? refinedUsed : entryUsed);
        if (mapped && dithering) mapped = ditherPixels(rgb, pixelCount, dither, rowWidth, table, indices);
    }
    if (!mapped) {
        std::free(table);
        return nullptr;
    }
    if (table && (refineSteps <= 0 || dithering)) {
        for (uint32_t i = 0; i < pixelCount; ++i) entryUsed[indices[i]] = true;
    }
    return table;
}
