#include "quantizer/PaletteRefiner.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "quantizer/kernels/Dispatch.h"
#include "quantizer/kernels/RefineKernels.h"
#include "quantizer/kernels/RefinePixelKernels.h"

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

uint32_t squaredDistance(uint32_t colour, const uint8_t* entry) {
    const int32_t r = static_cast<int32_t>(colour >> 16) - entry[0];
    const int32_t g = static_cast<int32_t>((colour >> 8) & 0xFF) - entry[1];
    const int32_t b = static_cast<int32_t>(colour & 0xFF) - entry[2];
    return static_cast<uint32_t>(r * r + g * g + b * b);
}

// How many of the worst served colours the picks for each entry without
// pixels look at.
constexpr uint32_t kCandidatesPerEmptyEntry = 8;

// A distinct colour of the frame as a candidate for an entry without
// pixels: its error is its pixels times its squared distance to the entry
// it was assigned in the step.
struct Candidate {
    uint64_t error;
    uint32_t colour;
    uint32_t pixels;
};

// Larger errors first, then lower colours: one order whatever the path.
bool comesFirst(const Candidate& a, const Candidate& b) {
    return a.error != b.error ? a.error > b.error : a.colour < b.colour;
}

// The worst served colours of a step, kept as they are offered, at most
// kCandidatesPerEmptyEntry for each entry that got no pixels: the picks
// for those entries look at these only, enough to spread over and few
// enough to cost little beside the step. Memory stays fixed whatever the
// frame's colours.
class WorstColours {
public:
    // Starts a step whose pixels `entrySums` holds.
    void start(const EntrySums& entrySums) {
        emptyCount = 0;
        for (int32_t k = 0; k < 256; ++k) {
            if (entrySums.counts[k] == 0) empty[emptyCount++] = k;
        }
        limit = kCandidatesPerEmptyEntry * static_cast<uint32_t>(emptyCount);
        count = 0;
    }

    // A colour, its pixels and the entry it was assigned in the step.
    void offer(uint32_t colour, uint32_t pixels, const uint8_t* entry) {
        const Candidate candidate = {uint64_t{pixels} * squaredDistance(colour, entry), colour, pixels};
        if (candidate.error == 0 || limit == 0) return;
        // A heap whose top is the kept colour that comes last.
        if (count < limit) {
            kept[count++] = candidate;
            std::push_heap(kept, kept + count, comesFirst);
        } else if (comesFirst(candidate, kept[0])) {
            std::pop_heap(kept, kept + count, comesFirst);
            kept[count - 1] = candidate;
            std::push_heap(kept, kept + count, comesFirst);
        }
    }

    // Moves each entry that got no pixels, lowest index first, to the kept
    // colour with the largest error; after each pick the other colours'
    // errors drop to what the new entry would leave them, so the entries
    // spread over the badly served colours rather than pile onto one
    // cluster. Call after the entries with pixels have moved.
    void moveEmptyEntries(uint8_t* colorTable) {
        for (int32_t e = 0; e < emptyCount && count > 0; ++e) {
            const Candidate* const worst = std::min_element(kept, kept + count, comesFirst);
            if (worst->error == 0) return;
            const uint32_t colour = worst->colour;
            uint8_t* const entry = colorTable + 3 * empty[e];
            entry[0] = static_cast<uint8_t>(colour >> 16);
            entry[1] = static_cast<uint8_t>(colour >> 8);
            entry[2] = static_cast<uint8_t>(colour);
            for (Candidate* candidate = kept; candidate != kept + count; ++candidate) {
                candidate->error =
                    std::min(candidate->error, uint64_t{candidate->pixels} * squaredDistance(candidate->colour, entry));
            }
        }
    }

private:
    Candidate kept[kCandidatesPerEmptyEntry * 256];
    uint32_t count = 0;
    uint32_t limit = 0;
    int32_t empty[256];
    int32_t emptyCount = 0;
};

// calloc of `count` elements, or null when their size exceeds size_t (on
// 32-bit targets) or memory runs out.
template <class Element>
Element* allocateZeroed(uint32_t count) {
    if (static_cast<uint64_t>(count) * sizeof(Element) > SIZE_MAX) return nullptr;
    return static_cast<Element*>(std::calloc(count, sizeof(Element)));
}

// The frame's distinct colours in ascending order, with their pixels, for
// the plain path's picks.
struct SortedColours {
    uint32_t* colours = nullptr;
    uint32_t* pixels = nullptr;
    uint32_t count = 0;

    ~SortedColours() {
        std::free(colours);
        std::free(pixels);
    }

    bool build(const uint8_t* rgb, uint32_t pixelCount) {
        colours = allocateZeroed<uint32_t>(pixelCount);
        pixels = allocateZeroed<uint32_t>(pixelCount);
        if (!colours || !pixels) return false;
        for (uint32_t p = 0; p < pixelCount; ++p) colours[p] = packedColour(rgb + 3 * static_cast<size_t>(p));
        std::sort(colours, colours + pixelCount);
        for (uint32_t p = 0; p < pixelCount; ++p) {
            if (count == 0 || colours[count - 1] != colours[p]) colours[count++] = colours[p];
            ++pixels[count - 1];
        }
        return true;
    }
};

bool refinePlain(const uint8_t* rgb, uint32_t pixelCount, int32_t steps, uint8_t* colorTable, uint8_t* indices,
                 bool (&entryUsed)[256], WorstColours& worst) {
    const auto nearestTo = [&](uint32_t colour) {
        return static_cast<uint32_t>(
            nearestPaletteEntry(colorTable, static_cast<int32_t>(colour >> 16),
                                static_cast<int32_t>((colour >> 8) & 0xFF), static_cast<int32_t>(colour & 0xFF)));
    };
    SortedColours frameColours;
    if (steps > 0 && pixelCount > 0 && !frameColours.build(rgb, pixelCount)) return false;
    for (int32_t step = 0; step < steps; ++step) {
        EntrySums entrySums;
        for (uint32_t p = 0; p < pixelCount; ++p) {
            const uint32_t colour = packedColour(rgb + 3 * static_cast<size_t>(p));
            entrySums.add(nearestTo(colour), colour, 1);
        }
        worst.start(entrySums);
        for (uint32_t i = 0; i < frameColours.count; ++i) {
            const uint32_t colour = frameColours.colours[i];
            worst.offer(colour, frameColours.pixels[i], colorTable + 3 * nearestTo(colour));
        }
        entrySums.moveEntries(colorTable);
        worst.moveEmptyEntries(colorTable);
    }
    for (uint32_t p = 0; p < pixelCount; ++p) {
        indices[p] = static_cast<uint8_t>(nearestTo(packedColour(rgb + 3 * static_cast<size_t>(p))));
        entryUsed[indices[p]] = true;
    }
    return true;
}

constexpr int32_t kCellCount = 1 << kRefineCellBits;

// The colour at `place` of `cell`: refineCellOf and refinePlaceOf undone.
uint32_t colourAt(uint32_t cell, uint32_t place) {
    constexpr uint32_t side = 8 - kRefineCellShift;
    constexpr uint32_t high = (1u << side) - 1;
    constexpr uint32_t low = kRefineCellWidth - 1;
    const auto component = [&](uint32_t fromBlue) {
        return ((cell >> (side * fromBlue)) & high) << kRefineCellShift |
               ((place >> (kRefineCellShift * fromBlue)) & low);
    };
    return component(2) << 16 | component(1) << 8 | component(0);
}

// A frame's distinct colours, numbered cell by cell and within a cell by
// place (RefineColourIndex), each with its number of pixels. The nearest
// entry of every colour is one search, however many pixels share it, and
// each cell's candidate entries are found once. Nothing is kept per pixel,
// so memory follows the colours the frame holds, not its size.
class ColourGroups {
public:
    ColourGroups() = default;
    ~ColourGroups() {
        std::free(firstWordOfSlot);
        std::free(wordInSlot);
        std::free(placeBits);
        std::free(coloursBefore);
        std::free(pixelsOfColour);
        std::free(colourOfNumber);
        std::free(nearest);
    }
    ColourGroups(const ColourGroups&) = delete;
    ColourGroups& operator=(const ColourGroups&) = delete;

    bool build(const RefineKernels& kernels, const uint8_t* rgb, uint32_t pixelCount);
    // The nearest entry of `colorTable` to every colour, into `nearest`,
    // and when `entrySums` is given, every colour's pixels added to it.
    void assign(const RefineKernels& kernels, const uint8_t* colorTable, EntrySums* entrySums);
    // Every colour offered with its nearest entry of `colorTable`, after assign.
    void offerColours(WorstColours& worst, const uint8_t* colorTable) const;
    void writeIndices(const RefineKernels& kernels, uint8_t* indices, bool (&entryUsed)[256]) const;

private:
    void findGroups();
    bool placeWords();
    void markColours();
    bool listColours();
    RefineColourIndex index() const { return {slotOfCell, firstWordOfSlot, wordInSlot, placeBits, coloursBefore}; }

    const uint8_t* rgb = nullptr;
    uint32_t pixels = 0;
    uint32_t cellCount = 0;
    uint32_t wordCount = 0;
    uint32_t colourCount = 0;
    // RefineColourIndex's tables.
    uint32_t* firstWordOfSlot = nullptr;
    uint8_t* wordInSlot = nullptr;
    uint64_t* placeBits = nullptr;
    uint32_t* coloursBefore = nullptr;
    // By colour number.
    uint32_t* colourOfNumber = nullptr;
    uint32_t* pixelsOfColour = nullptr;
    uint8_t* nearest = nullptr;
    // The occupied cells by slot, and each cell's slot.
    uint16_t cells[kCellCount] = {};
    uint16_t slotOfCell[kCellCount] = {};
    // Per cell, bit g set when its group of places g holds a colour.
    uint64_t groupsOfCell[kCellCount] = {};
};

bool ColourGroups::build(const RefineKernels& kernels, const uint8_t* frameRgb, uint32_t pixelCount) {
    rgb = frameRgb;
    pixels = pixelCount;
    findGroups();
    if (!placeWords()) return false;
    markColours();
    if (!listColours()) return false;
    kernels.countPixelsOfColours(index(), rgb, pixels, pixelsOfColour);
    return true;
}

void ColourGroups::findGroups() {
    for (uint32_t p = 0; p < pixels; ++p) {
        const uint32_t colour = packedColour(rgb + 3 * static_cast<size_t>(p));
        groupsOfCell[refineCellOf(colour)] |= uint64_t{1} << (refinePlaceOf(colour) / 64);
    }
}

// Slots in cell order, and words in group order within each.
bool ColourGroups::placeWords() {
    for (uint32_t cell = 0; cell < kCellCount; ++cell) {
        if (groupsOfCell[cell] == 0) continue;
        slotOfCell[cell] = static_cast<uint16_t>(cellCount);
        cells[cellCount++] = static_cast<uint16_t>(cell);
        wordCount += portableBitCount(groupsOfCell[cell]);
    }
    firstWordOfSlot = allocateZeroed<uint32_t>(cellCount);
    wordInSlot = allocateZeroed<uint8_t>(cellCount * kRefineGroupsPerCell);
    placeBits = allocateZeroed<uint64_t>(wordCount);
    coloursBefore = allocateZeroed<uint32_t>(wordCount + 1);
    if (!firstWordOfSlot || !wordInSlot || !placeBits || !coloursBefore) return false;
    uint32_t word = 0;
    for (uint32_t slot = 0; slot < cellCount; ++slot) {
        firstWordOfSlot[slot] = word;
        uint8_t* const positions = wordInSlot + slot * kRefineGroupsPerCell;
        uint8_t position = 0;
        for (uint64_t groups = groupsOfCell[cells[slot]]; groups != 0; groups &= groups - 1) {
            positions[__builtin_ctzll(groups)] = position++;
        }
        word += position;
    }
    return true;
}

void ColourGroups::markColours() {
    const RefineColourIndex colourIndex = index();
    for (uint32_t p = 0; p < pixels; ++p) {
        const ColourBit at = colourBitOf(colourIndex, rgb + 3 * static_cast<size_t>(p));
        placeBits[at.word] |= uint64_t{1} << at.bit;
    }
    for (uint32_t word = 0; word < wordCount; ++word) {
        coloursBefore[word] = colourCount;
        colourCount += portableBitCount(placeBits[word]);
    }
    coloursBefore[wordCount] = colourCount;
}

bool ColourGroups::listColours() {
    colourOfNumber = allocateZeroed<uint32_t>(colourCount);
    pixelsOfColour = allocateZeroed<uint32_t>(colourCount);
    nearest = allocateZeroed<uint8_t>(colourCount);
    if (!colourOfNumber || !pixelsOfColour || !nearest) return false;
    uint32_t number = 0;
    for (uint32_t slot = 0; slot < cellCount; ++slot) {
        for (uint64_t groups = groupsOfCell[cells[slot]]; groups != 0; groups &= groups - 1) {
            const uint32_t group = static_cast<uint32_t>(__builtin_ctzll(groups));
            const uint32_t word = firstWordOfSlot[slot] + wordInSlot[slot * kRefineGroupsPerCell + group];
            for (uint64_t bits = placeBits[word]; bits != 0; bits &= bits - 1) {
                const auto bit = static_cast<uint32_t>(__builtin_ctzll(bits));
                colourOfNumber[number++] = colourAt(cells[slot], 64 * group + bit);
            }
        }
    }
    return true;
}

void ColourGroups::assign(const RefineKernels& kernels, const uint8_t* colorTable, EntrySums* entrySums) {
    RefinePalette palette;
    buildRefinePalette(colorTable, palette);
    for (uint32_t slot = 0; slot < cellCount; ++slot) {
        const uint32_t first = coloursBefore[firstWordOfSlot[slot]];
        const uint32_t end = coloursBefore[slot + 1 < cellCount ? firstWordOfSlot[slot + 1] : wordCount];
        kernels.nearestInCell(palette, cells[slot], colourOfNumber + first, end - first, nearest + first);
        if (!entrySums) continue;
        for (uint32_t i = first; i < end; ++i) entrySums->add(nearest[i], colourOfNumber[i], pixelsOfColour[i]);
    }
}

void ColourGroups::offerColours(WorstColours& worst, const uint8_t* colorTable) const {
    for (uint32_t i = 0; i < colourCount; ++i) worst.offer(colourOfNumber[i], pixelsOfColour[i], colorTable + 3 * nearest[i]);
}

void ColourGroups::writeIndices(const RefineKernels& kernels, uint8_t* indices, bool (&entryUsed)[256]) const {
    for (uint32_t i = 0; i < colourCount; ++i) entryUsed[nearest[i]] = true;
    kernels.indexPixels(index(), rgb, pixels, nearest, indices);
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
    // Large: on the heap, as is everything the groups hold.
    const std::unique_ptr<WorstColours> worst(new (std::nothrow) WorstColours);
    if (!worst) return false;
    if (!kernels || pixelCount == 0) return refinePlain(rgb, pixelCount, steps, colorTable, indices, entryUsed, *worst);
    const std::unique_ptr<ColourGroups> groups(new (std::nothrow) ColourGroups);
    if (!groups || !groups->build(*kernels, rgb, pixelCount)) return false;
    for (int32_t step = 0; step < steps; ++step) {
        EntrySums entrySums;
        groups->assign(*kernels, colorTable, &entrySums);
        worst->start(entrySums);
        groups->offerColours(*worst, colorTable);
        entrySums.moveEntries(colorTable);
        worst->moveEmptyEntries(colorTable);
    }
    groups->assign(*kernels, colorTable, nullptr);
    groups->writeIndices(*kernels, indices, entryUsed);
    return true;
}
