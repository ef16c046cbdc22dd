#pragma once

// The per-pixel loops in front of a lookup kernel. Included by each kernel
// source, which instantiates one with its own lookup (and cache probe) so
// that they are inlined; everything here has internal linkage, so code
// built for one CPU's instructions never stands in for another's.

#include "quantizer/kernels/QuantizerKernels.h"

namespace {

constexpr uint32_t kColourHashMultiplier = 0x9E3779B1u;

inline uint32_t colourCacheSlot(uint32_t colour) {
    return (colour * kColourHashMultiplier) >> (32 - ColourCache::slotBits);
}

inline uint32_t packedColour(const uint8_t* rgb) {
    return static_cast<uint32_t>(rgb[0]) << 16 | static_cast<uint32_t>(rgb[1]) << 8 | rgb[2];
}

// One pixel after another, each miss looked up as it comes: for a lookup
// slow enough that a mispredicted branch on the cache costs little beside.
template <uint8_t (*Lookup)(const LookupPalette&, int32_t, int32_t, int32_t)>
void mapThroughCache(const LookupPalette& palette, ColourCache& cache, const uint8_t* rgb, size_t count,
                     uint8_t* indices) {
    for (size_t i = 0; i < count; ++i, rgb += 3) {
        const uint32_t colour = packedColour(rgb);
        uint32_t& slot = cache.slots[colourCacheSlot(colour)];
        if ((slot >> 8) != colour) slot = colour << 8 | Lookup(palette, rgb[0], rgb[1], rgb[2]);
        indices[i] = static_cast<uint8_t>(slot);
    }
}

// The pixels of one batch that the cache did not hold, in pixel order: each
// one's colour and its offset in the batch. Vector probes store whole
// vectors from the last miss on, hence the room past the batch.
struct ColourMisses {
    static constexpr size_t batch = 256;
    static constexpr size_t vectorRoom = 8;
    uint32_t colours[batch + vectorRoom];
    uint32_t offsets[batch + vectorRoom];
};

// Pixels `from` to `size` - 1 of a batch: the index in each pixel's slot
// goes to `indices` (right for a hit, to be replaced for a miss), and the
// misses are listed after the `listed` ones already there. Returns how many
// are listed then. No branch on hit or miss, which photographs make
// unpredictable.
inline size_t probeColourCache(const ColourCache& cache, const uint8_t* rgb, size_t from, size_t size, uint8_t* indices,
                               ColourMisses& misses, size_t listed) {
    for (size_t i = from; i < size; ++i) {
        const uint32_t colour = packedColour(rgb + 3 * i);
        const uint32_t slot = cache.slots[colourCacheSlot(colour)];
        indices[i] = static_cast<uint8_t>(slot);
        misses.colours[listed] = colour;
        misses.offsets[listed] = static_cast<uint32_t>(i);
        listed += (slot >> 8) != colour;
    }
    return listed;
}

// A batch at a time, for a fast lookup: first every pixel of the batch is
// probed, then its misses are looked up one after another, so that their
// lookups overlap in the CPU instead of each waiting on a mispredicted
// branch. A miss of the same colour as the miss before (a run of pixels,
// mostly) takes that one's index without a lookup of its own.
template <uint8_t (*Lookup)(const LookupPalette&, int32_t, int32_t, int32_t),
          size_t (*Probe)(const ColourCache&, const uint8_t*, size_t, uint8_t*, ColourMisses&)>
void mapBatchesThroughCache(const LookupPalette& palette, ColourCache& cache, const uint8_t* rgb, size_t count,
                            uint8_t* indices) {
    ColourMisses misses;
    for (size_t first = 0; first < count; first += ColourMisses::batch) {
        const size_t size = count - first < ColourMisses::batch ? count - first : ColourMisses::batch;
        uint8_t* batchIndices = indices + first;
        const size_t missCount = Probe(cache, rgb + 3 * first, size, batchIndices, misses);
        uint32_t previousColour = 0xFFFFFFFF;  // no colour
        uint8_t previousIndex = 0;
        for (size_t m = 0; m < missCount; ++m) {
            const uint32_t colour = misses.colours[m];
            if (colour != previousColour) {
                previousIndex = Lookup(palette, static_cast<int32_t>(colour >> 16),
                                       static_cast<int32_t>((colour >> 8) & 0xFF), static_cast<int32_t>(colour & 0xFF));
                previousColour = colour;
                cache.slots[colourCacheSlot(colour)] = colour << 8 | previousIndex;
            }
            batchIndices[misses.offsets[m]] = previousIndex;
        }
    }
}

}  // namespace
