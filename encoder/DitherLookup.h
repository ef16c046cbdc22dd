#pragma once

// The lookup dithering maps with (quantizer/Dither.h): the nearest entry by
// squared RGB distance, the lowest index on ties, through PaletteMapper and
// its cache, or, while the plain kernels are forced, by trying every entry.
// Both give the same indices. Internal to the core: not installed.

#include "encoder/PaletteMapper.h"
#include "quantizer/Dither.h"
#include "quantizer/kernels/Dispatch.h"

class DitherLookup : public PaletteLookup {
public:
    DitherLookup(const uint8_t* colorTable, const PaletteMapper& mapper)
        : PaletteLookup(colorTable), mapper(mapper), cached(mapper), plain(plainQuantizerKernelsForced()) {}

    int32_t nearest(int32_t red, int32_t green, int32_t blue) override {
        const uint32_t color = static_cast<uint32_t>(red << 16 | green << 8 | blue);
        return plain ? mapper.nearestPlain(color) : cached.nearest(color);
    }

private:
    const PaletteMapper& mapper;
    CachedMapper cached;
    const bool plain;
};
