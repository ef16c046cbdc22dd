#pragma once

// The refinement's passes over a frame's pixels, written once over a bit
// count and built by each kernel source with the one its instruction set
// has. Internal linkage, as in VectorKernels.h: code built for one
// instruction set never stands in for another's at link time.

#include <cstddef>
#include <cstdint>

#include "quantizer/kernels/RefineKernels.h"

namespace {

// Any CPU: the bits of each pair, then each nibble, then each byte, added.
inline uint32_t portableBitCount(uint64_t bits) {
    bits -= (bits >> 1) & 0x5555555555555555u;
    bits = (bits & 0x3333333333333333u) + ((bits >> 2) & 0x3333333333333333u);
    bits = (bits + (bits >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return static_cast<uint32_t>((bits * 0x0101010101010101u) >> 56);
}

// One popcnt instruction in a source built for it (-mavx2 implies it).
inline uint32_t instructionBitCount(uint64_t bits) { return static_cast<uint32_t>(__builtin_popcountll(bits)); }

// The word of RefineColourIndex::placeBits that holds a pixel's colour, and
// the colour's bit in it.
struct ColourBit {
    uint32_t word;
    uint32_t bit;
};

// The cell and place as refineCellOf and refinePlaceOf give them, taken
// straight from the pixel's bytes, and with internal linkage like the rest.
inline ColourBit colourBitOf(const RefineColourIndex& index, const uint8_t* pixel) {
    constexpr uint32_t side = 8 - kRefineCellShift;
    constexpr uint32_t low = kRefineCellWidth - 1;
    const uint32_t red = pixel[0];
    const uint32_t green = pixel[1];
    const uint32_t blue = pixel[2];
    const uint32_t cell = (red >> kRefineCellShift) << (2 * side) | (green >> kRefineCellShift) << side |
                          blue >> kRefineCellShift;
    const uint32_t place = (red & low) << (2 * kRefineCellShift) | (green & low) << kRefineCellShift | (blue & low);
    const uint32_t slot = index.slotOfCell[cell];
    return {index.firstWordOfSlot[slot] + index.wordInSlot[slot * kRefineGroupsPerCell + place / 64], place % 64};
}

// A pixel's colour number: the colours before its word and those before
// its bit within the word.
template <uint32_t (*bitCount)(uint64_t)>
uint32_t colourNumberOf(const RefineColourIndex& index, const uint8_t* pixel) {
    const ColourBit at = colourBitOf(index, pixel);
    return index.coloursBefore[at.word] + bitCount(index.placeBits[at.word] & ((uint64_t{1} << at.bit) - 1));
}

template <uint32_t (*bitCount)(uint64_t)>
void countPixelsOfColoursWith(const RefineColourIndex& index, const uint8_t* rgb, size_t count,
                              uint32_t* pixelsOfColour) {
    for (size_t p = 0; p < count; ++p) ++pixelsOfColour[colourNumberOf<bitCount>(index, rgb + 3 * p)];
}

template <uint32_t (*bitCount)(uint64_t)>
void indexPixelsWith(const RefineColourIndex& index, const uint8_t* rgb, size_t count, const uint8_t* entryOfColour,
                     uint8_t* indices) {
    for (size_t p = 0; p < count; ++p) indices[p] = entryOfColour[colourNumberOf<bitCount>(index, rgb + 3 * p)];
}

}  // namespace
