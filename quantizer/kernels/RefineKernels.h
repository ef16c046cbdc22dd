#pragma once

// The palette refinement's nearest-entry search as kernels: for a batch of
// colours that share one cell of the colour cube, the palette entry nearest
// to each by squared RGB distance, the lowest index on ties. The scalar set
// runs on any CPU, the others on x86 CPUs with SSE4.1 or AVX2; every set
// gives exactly the entry that a search of all 256 entries gives.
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
};

// The kernel sets this build holds. Those for an instruction set may be
// called only where the CPU has it (Dispatch.h picks them).
const RefineKernels& scalarRefineKernels();
#if FLICKERLOOM_X86_KERNELS
const RefineKernels& sse41RefineKernels();
const RefineKernels& avx2RefineKernels();
#endif
