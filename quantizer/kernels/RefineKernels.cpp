/*
 * Provides the refinement's portable kernel set and the palette layout that the nearest-entry
 * search reads. For each batch of colours from one cell, the search first drops the entries that
 * cannot win anywhere in that cell, then measures the rest against each colour. The two pixel
 * passes come from shared templates, built here with a bit count that needs no special
 * instruction.
 */
#include "quantizer/kernels/RefineKernels.h"

#include "quantizer/kernels/RefinePixelKernels.h"

namespace {

int32_t squared(int32_t value) { return value * value; }

// The cell's range of one component, from its high bits in `cell`.
int32_t cellLow(uint32_t cell, int32_t component) {
    // Cell 0xA3F has the high bits A, 3 and F; component 1 gives 3 << 4 = 48, so its green range
    // is 48..63.
    constexpr uint32_t side = 8 - kRefineCellShift;
    return static_cast<int32_t>((cell >> (side * (2 - component))) & ((1u << side) - 1)) << kRefineCellShift;
}

// The colours must all lie in the cell, since the entries dropped for it may be the nearest to a
// colour elsewhere. The filtering is done once per call, so larger batches spread its cost.
void nearestInCellScalar(const RefinePalette& palette, uint32_t cell, const uint32_t* colours, size_t count,
                         uint8_t* nearest) {
    const int32_t low[3] = {cellLow(cell, 0), cellLow(cell, 1), cellLow(cell, 2)};
    int32_t entries[256][3];
    int32_t least[256];
    int32_t bound = 0x7FFFFFFF;
    for (int32_t k = 0; k < 256; ++k) {
        entries[k][0] = palette.redGreen[2 * k];
        entries[k][1] = palette.redGreen[2 * k + 1];
        entries[k][2] = palette.blueZero[2 * k];
        int32_t greatest = 0;
        least[k] = 0;
        for (int32_t c = 0; c < 3; ++c) {
            const int32_t high = low[c] + kRefineCellWidth - 1;
            const int32_t value = entries[k][c];
            // For the range 48..63, a value of 40 adds 8 squared = 64 to the least and 23 squared
            // = 529 to the greatest; a value of 50 adds 0 and 13 squared = 169.
            least[k] += value < low[c] ? squared(low[c] - value) : value > high ? squared(value - high) : 0;
            greatest += squared(value - low[c] > high - value ? value - low[c] : high - value);
        }
        bound = greatest < bound ? greatest : bound;
    }
    int32_t kept[256];
    int32_t keptCount = 0;
    for (int32_t k = 0; k < 256; ++k) {
        // The entry that set the bound has a least distance no greater than it, so at least one
        // entry is kept. Equality must pass too, as such an entry can still tie and win by its
        // lower index.
        if (least[k] <= bound) kept[keptCount++] = k;
    }
    for (size_t i = 0; i < count; ++i) {
        const int32_t colour[3] = {static_cast<int32_t>(colours[i] >> 16), static_cast<int32_t>((colours[i] >> 8) & 0xFF),
                                   static_cast<int32_t>(colours[i] & 0xFF)};
        int32_t bestDistance = 0x7FFFFFFF;
        int32_t best = 0;
        for (int32_t c = 0; c < keptCount; ++c) {
            const int32_t* entry = entries[kept[c]];
            const int32_t distance =
                squared(entry[0] - colour[0]) + squared(entry[1] - colour[1]) + squared(entry[2] - colour[2]);
            // The kept entries are in rising index order, so a strict comparison leaves a tie with
            // the lowest index.
            if (distance < bestDistance) {
                bestDistance = distance;
                best = kept[c];
            }
        }
        nearest[i] = static_cast<uint8_t>(best);
    }
}

}  // namespace

void buildRefinePalette(const uint8_t* colorTable, RefinePalette& palette) {
    for (int32_t k = 0; k < 256; ++k) {
        palette.redGreen[2 * k] = colorTable[3 * k];
        palette.redGreen[2 * k + 1] = colorTable[3 * k + 1];
        palette.blueZero[2 * k] = colorTable[3 * k + 2];
        palette.blueZero[2 * k + 1] = 0;
    }
}

const RefineKernels& scalarRefineKernels() {
    static const RefineKernels kernels = {"scalar", nearestInCellScalar, countPixelsOfColoursWith<portableBitCount>,
                                          indexPixelsWith<portableBitCount>};
    return kernels;
}
