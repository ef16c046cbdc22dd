#pragma once

// The palette refinement's inner loops as kernels: for a batch of colours
// that share one cell of the colour cube, the palette entry nearest to each
// by squared RGB distance, the lowest index on ties; and the passes over a
// frame's pixels that look up each pixel's colour in the frame's colour
// index. The scalar set runs on any CPU, the others on x86 CPUs with SSE4.1
// or AVX2; every set gives exactly the entry that a search of all 256
// entries gives, and the same counts and indices.
//
// A cell is the cube of colours whose components agree in their high
// 8 - kRefineCellShift bits. The kernels first keep the entries that can be
// nearest to some colour of the cell: an entry whose least distance to the
// cell exceeds the greatest distance of another entry to the whole cell is
// farther than that one from every colour in it, and so cannot win, not
// even a tie. Only the kept entries are then measured for each colour.

#include <cstddef>
#include <cstdint>

#include "quantizer/kernels/QuantizerKernels.h"

constexpr int32_t kRefineCellShift = 4;
constexpr int32_t kRefineCellWidth = 1 << kRefineCellShift;
constexpr int32_t kRefineCellBits = 3 * (8 - kRefineCellShift);

// The cell of a colour 0xRRGGBB: its components' high bits, red first.
inline uint32_t refineCellOf(uint32_t colour) {
    constexpr uint32_t side = 8 - kRefineCellShift;
    return (colour >> (16 + kRefineCellShift)) << (2 * side) |
           ((colour >> (8 + kRefineCellShift)) & ((1u << side) - 1)) << side |
           ((colour & 0xFF) >> kRefineCellShift);
}

constexpr int32_t kRefineColoursPerCell = 1 << (3 * kRefineCellShift);
// A cell's places in runs of 64, one 64-bit word of bits each.
constexpr int32_t kRefineGroupsPerCell = kRefineColoursPerCell / 64;
static_assert(kRefineColoursPerCell % 64 == 0, "a cell's places fill whole 64-bit words");

// A colour's place within its cell: the low bits of its components, red
// first.
inline uint32_t refinePlaceOf(uint32_t colour) {
    constexpr uint32_t low = kRefineCellWidth - 1;
    return ((colour >> 16) & low) << (2 * kRefineCellShift) | ((colour >> 8) & low) << kRefineCellShift |
           (colour & low);
}

// A frame's distinct colours, numbered from 0 in the order of their cells'
// slots and, within a cell, of their places (refinePlaceOf). A pixel's
// colour number is found from its colour alone, and the index holds words
// only for the groups of 64 places that hold a colour: its size follows the
// frame's colours, not its pixels.
struct RefineColourIndex {
    // Per cell (refineCellOf), its slot; read only for the frame's cells.
    const uint16_t* slotOfCell;
    // Per slot, the position in placeBits of the cell's first word.
    const uint32_t* firstWordOfSlot;
    // Per slot, kRefineGroupsPerCell: for each group of places that holds a
    // colour, its word's position among the cell's words.
    const uint8_t* wordInSlot;
    // Per word: bit i of the word of group g is set when the frame holds the
    // colour at place 64g + i of the cell.
    const uint64_t* placeBits;
    // Per word, the number of colours marked in all the words before it; one
    // more at the end holds the number of colours.
    const uint32_t* coloursBefore;
};

// The 256 entries laid out for 16-bit lanes: entry k's red and green as the
// pair at redGreen[2k], its blue and a 0 at blueZero[2k]. A multiply-add of
// a pair of differences with itself gives their sum of squares in one
// 32-bit lane, so one 32-bit lane serves one entry.
struct RefinePalette {
    alignas(32) int16_t redGreen[2 * 256];
    alignas(32) int16_t blueZero[2 * 256];
};

// The palette of a 768-byte colour table (entry k at bytes 3k..3k + 2).
void buildRefinePalette(const uint8_t* colorTable, RefinePalette& palette);

struct RefineKernels {
    const char* name;
    // The nearest entry of `palette` to each of `count` colours 0xRRGGBB,
    // which all lie in `cell` (refineCellOf), into `nearest`.
    void (*nearestInCell)(const RefinePalette& palette, uint32_t cell, const uint32_t* colours, size_t count,
                          uint8_t* nearest);
    // For each of `count` RGB pixels at `rgb`, whose colours `index` all
    // holds, adds 1 to pixelsOfColour at the colour's number.
    void (*countPixelsOfColours)(const RefineColourIndex& index, const uint8_t* rgb, size_t count,
                                 uint32_t* pixelsOfColour);
    // Each of `count` RGB pixels at `rgb`, whose colours `index` all holds,
    // gets the entry of its colour's number in entryOfColour.
    void (*indexPixels)(const RefineColourIndex& index, const uint8_t* rgb, size_t count, const uint8_t* entryOfColour,
                        uint8_t* indices);
};

// The kernel sets this build holds. Those for an instruction set may be
// called only where the CPU has it (Dispatch.h picks them).
const RefineKernels& scalarRefineKernels();
#if FLICKERLOOM_X86_KERNELS
const RefineKernels& sse41RefineKernels();
const RefineKernels& avx2RefineKernels();
#endif
