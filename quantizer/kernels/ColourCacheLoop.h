#pragma once

// The per-pixel loop in front of a lookup kernel. Included by each kernel
// source, which instantiates it with its own lookup so that the lookup is
// inlined; everything here has internal linkage, so code built for one
// CPU's instructions never stands in for another's.

#include "quantizer/kernels/QuantizerKernels.h"

namespace {

inline uint32_t colourCacheSlot(uint32_t colour) { return (colour * 0x9E3779B1u) >> (32 - ColourCache::slotBits); }

template <uint8_t (*Lookup)(const LookupPalette&, int32_t, int32_t, int32_t)>
void mapThroughCache(const LookupPalette& palette, ColourCache& cache, const uint8_t* rgb, size_t count,
                     uint8_t* indices) {
    for (size_t i = 0; i < count; ++i, rgb += 3) {
        const uint32_t colour = static_cast<uint32_t>(rgb[0]) << 16 | static_cast<uint32_t>(rgb[1]) << 8 | rgb[2];
        uint32_t& slot = cache.slots[colourCacheSlot(colour)];
        if ((slot >> 8) != colour) slot = colour << 8 | Lookup(palette, rgb[0], rgb[1], rgb[2]);
        indices[i] = static_cast<uint8_t>(slot);
    }
}

}  // namespace
