#include "quantizer/PaletteRefiner.h"

#include <cstdint>
#include <cstdlib>
#include <new>

#include "quantizer/kernels/Dispatch.h"
#include "quantizer/kernels/RefineKernels.h"

namespace {

uint32_t packedColour(const uint8_t* rgb) {
    return static_cast<uint32_t>(rgb[0]) << 16 | static_cast<uint32_t>(rgb[1]) << 8 | rgb[2];
}

// Per entry, the pixels assigned to it in one step and their component sums.
// 64 bits: a frame of up to 2^32 pixels of 255 overflows 32.
struct EntrySums {
    uint64_t sums[256][3] = {};
    uint64_t counts[256] = {};

    void add(uint32_t entry, uint32_t colour, uint64_t pixels) {
        sums[entry][0] += pixels * (colour >> 16);
        sums[entry][1] += pixels * ((colour >> 8) & 0xFF);
        sums[entry][2] += pixels * (colour & 0xFF);
        counts[entry] += pixels;
    }

    // Each entry with pixels to their rounded mean; the others stay.
    void moveEntries(uint8_t* colorTable) const {
        for (int32_t k = 0; k < 256; ++k) {
            if (counts[k] == 0) continue;
            for (int32_t c = 0; c < 3; ++c) {
                colorTable[3 * k + c] = static_cast<uint8_t>((sums[k][c] + counts[k] / 2) / counts[k]);
            }
        }
    }
};

void refinePlain(const uint8_t* rgb, uint32_t pixelCount, int32_t steps, uint8_t* colorTable, uint8_t* indices,
                 bool (&entryUsed)[256]) {
    const auto nearest = [&](uint32_t p) {
        const uint8_t* pixel = rgb + 3 * static_cast<size_t>(p);
        return static_cast<uint32_t>(nearestPaletteEntry(colorTable, pixel[0], pixel[1], pixel[2]));
    };
    for (int32_t step = 0; step < steps; ++step) {
        EntrySums entrySums;
        for (uint32_t p = 0; p < pixelCount; ++p) {
            entrySums.add(nearest(p), packedColour(rgb + 3 * static_cast<size_t>(p)), 1);
        }
        entrySums.moveEntries(colorTable);
    }
    for (uint32_t p = 0; p < pixelCount; ++p) {
        indices[p] = static_cast<uint8_t>(nearest(p));
        entryUsed[indices[p]] = true;
    }
}

// malloc of `count` elements, or null when their size exceeds size_t (on
// 32-bit targets) or memory runs out.
template <class Element>
Element* allocateArray(uint32_t count) {
    if (static_cast<uint64_t>(count) * sizeof(Element) > SIZE_MAX) return nullptr;
    return static_cast<Element*>(std::malloc(sizeof(Element) * static_cast<size_t>(count)));
}

constexpr int32_t kCellCount = 1 << kRefineCellBits;
constexpr int32_t kColoursPerCell = 1 << (3 * kRefineCellShift);

// A colour's place within its cell: the low bits of its components.
uint32_t placeInCell(uint32_t colour) {
    constexpr uint32_t low = kRefineCellWidth - 1;
    return ((colour >> 16) & low) << (2 * kRefineCellShift) | ((colour >> 8) & low) << kRefineCellShift |
           (colour & low);
}

// A frame's distinct colours, with the number of pixels of each, grouped by
// cell, and each pixel's colour. The nearest entry of every colour is one
// search, however many pixels share it, and each cell's candidate entries
// are found once.
class ColourGroups {
public:
    ColourGroups() = default;
    ~ColourGroups() {
        std::free(pixelsByCell);
        std::free(colours);
        std::free(pixelsOfColour);
        std::free(nearest);
    }
    ColourGroups(const ColourGroups&) = delete;
    ColourGroups& operator=(const ColourGroups&) = delete;

    bool build(const uint8_t* rgb, uint32_t pixelCount);
    // The nearest entry of `colorTable` to every colour, into `nearest`.
    void assign(const RefineKernels& kernels, const uint8_t* colorTable);
    void accumulate(EntrySums& entrySums) const;
    void writeIndices(uint8_t* indices, bool (&entryUsed)[256]) const;

private:
    void groupByCell(const uint8_t* rgb);
    void findColours();

    uint32_t pixels = 0;
    // Per pixel, in cell order: its colour (while building, then the
    // colour's number) << 32 | its position.
    uint64_t* pixelsByCell = nullptr;
    uint32_t* colours = nullptr;
    uint32_t* pixelsOfColour = nullptr;
    uint8_t* nearest = nullptr;
    uint32_t colourCount = 0;
    uint32_t cellCount = 0;
    // The occupied cells, where their colours begin, and, by cell, where
    // its pixels end.
    uint32_t cells[kCellCount] = {};
    uint32_t cellStarts[kCellCount + 1] = {};
    uint32_t pixelsEnd[kCellCount] = {};
    // Per place in a cell: the last cell (+ 1) that held a colour there, and
    // that colour's number.
    uint32_t placeSeenIn[kColoursPerCell] = {};
    uint32_t colourAtPlace[kColoursPerCell] = {};
};

bool ColourGroups::build(const uint8_t* rgb, uint32_t pixelCount) {
    pixels = pixelCount;
    pixelsByCell = allocateArray<uint64_t>(pixelCount);
    colours = allocateArray<uint32_t>(pixelCount);
    pixelsOfColour = allocateArray<uint32_t>(pixelCount);
    nearest = allocateArray<uint8_t>(pixelCount);
    if (!pixelsByCell || !colours || !pixelsOfColour || !nearest) return false;
    groupByCell(rgb);
    findColours();
    return true;
}

// A counting sort of the pixels by cell.
void ColourGroups::groupByCell(const uint8_t* rgb) {
    uint32_t* const next = pixelsEnd;
    for (uint32_t p = 0; p < pixels; ++p) ++next[refineCellOf(packedColour(rgb + 3 * static_cast<size_t>(p)))];
    uint32_t first = 0;
    for (uint32_t cell = 0; cell < kCellCount; ++cell) {
        const uint32_t count = next[cell];
        next[cell] = first;
        first += count;
        if (count != 0) cells[cellCount++] = cell;
    }
    for (uint32_t p = 0; p < pixels; ++p) {
        const uint32_t colour = packedColour(rgb + 3 * static_cast<size_t>(p));
        pixelsByCell[next[refineCellOf(colour)]++] = static_cast<uint64_t>(colour) << 32 | p;
    }
}

// Numbers the distinct colours cell by cell, in the order first met, and
// replaces each pixel's colour by its number.
void ColourGroups::findColours() {
    uint32_t pixel = 0;
    for (uint32_t c = 0; c < cellCount; ++c) {
        const uint32_t end = pixelsEnd[cells[c]];
        cellStarts[c] = colourCount;
        for (; pixel < end; ++pixel) {
            const auto colour = static_cast<uint32_t>(pixelsByCell[pixel] >> 32);
            const uint32_t place = placeInCell(colour);
            if (placeSeenIn[place] != c + 1) {
                placeSeenIn[place] = c + 1;
                colourAtPlace[place] = colourCount;
                colours[colourCount] = colour;
                pixelsOfColour[colourCount++] = 0;
            }
            const uint32_t number = colourAtPlace[place];
            ++pixelsOfColour[number];
            pixelsByCell[pixel] = static_cast<uint64_t>(number) << 32 | static_cast<uint32_t>(pixelsByCell[pixel]);
        }
    }
    cellStarts[cellCount] = colourCount;
}

void ColourGroups::assign(const RefineKernels& kernels, const uint8_t* colorTable) {
    RefinePalette palette;
    buildRefinePalette(colorTable, palette);
    for (uint32_t c = 0; c < cellCount; ++c) {
        const uint32_t first = cellStarts[c];
        kernels.nearestInCell(palette, cells[c], colours + first, cellStarts[c + 1] - first, nearest + first);
    }
}

void ColourGroups::accumulate(EntrySums& entrySums) const {
    for (uint32_t i = 0; i < colourCount; ++i) entrySums.add(nearest[i], colours[i], pixelsOfColour[i]);
}

void ColourGroups::writeIndices(uint8_t* indices, bool (&entryUsed)[256]) const {
    for (uint32_t i = 0; i < colourCount; ++i) entryUsed[nearest[i]] = true;
    for (uint32_t i = 0; i < pixels; ++i) {
        indices[static_cast<uint32_t>(pixelsByCell[i])] = nearest[pixelsByCell[i] >> 32];
    }
}

}  // namespace

int32_t nearestPaletteEntry(const uint8_t* colorTable, int32_t red, int32_t green, int32_t blue) {
    int32_t best = 0;
    int32_t bestDistance = 0x7FFFFFFF;
    for (int32_t k = 0; k < 256; ++k) {
        const int32_t r = colorTable[3 * k] - red;
        const int32_t g = colorTable[3 * k + 1] - green;
        const int32_t b = colorTable[3 * k + 2] - blue;
        const int32_t distance = r * r + g * g + b * b;
        if (distance < bestDistance) {
            bestDistance = distance;
            best = k;
        }
    }
    return best;
}

int32_t refineStepsInRange(int32_t steps) {
    return steps < 0 ? 0 : steps > kMaxRefineSteps ? kMaxRefineSteps : steps;
}

bool refinePalette(const uint8_t* rgb, uint32_t pixelCount, int32_t steps, uint8_t* colorTable, uint8_t* indices,
                   bool (&entryUsed)[256]) {
    return refinePaletteWith(activeRefineKernels(), rgb, pixelCount, steps, colorTable, indices, entryUsed);
}

bool refinePaletteWith(const RefineKernels* kernels, const uint8_t* rgb, uint32_t pixelCount, int32_t steps,
                       uint8_t* colorTable, uint8_t* indices, bool (&entryUsed)[256]) {
    steps = refineStepsInRange(steps);
    if (!kernels || pixelCount == 0) {
        refinePlain(rgb, pixelCount, steps, colorTable, indices, entryUsed);
        return true;
    }
    // Large: on the heap, as is everything the groups hold.
    auto* groups = new (std::nothrow) ColourGroups;
    if (!groups || !groups->build(rgb, pixelCount)) {
        delete groups;
        return false;
    }
    for (int32_t step = 0; step < steps; ++step) {
        groups->assign(*kernels, colorTable);
        EntrySums entrySums;
        groups->accumulate(entrySums);
        entrySums.moveEntries(colorTable);
    }
    groups->assign(*kernels, colorTable);
    groups->writeIndices(indices, entryUsed);
    delete groups;
    return true;
}
