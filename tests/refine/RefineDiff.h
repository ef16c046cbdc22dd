#pragma once

// The palette refinement's fast paths against its plain reference: each
// kernel set this CPU has against a search of all 256 entries, its pixel
// passes against a colour index built here from its definition and against
// the scalar set's, and whole refinements through each set against the
// plain per-pixel path. Each check describes the first difference, or gives
// "" when all agree. Shared by the refinement tests, the differential fuzz
// target and the benchmarks.

#include <cstdint>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "quantizer/PaletteRefiner.h"
#include "quantizer/kernels/Dispatch.h"
#include "quantizer/kernels/RefineKernels.h"

namespace refinediff {

inline std::vector<const RefineKernels*> kernelSets() {
    const RefineKernels* sets[kMaxKernelSets];
    const size_t count = supportedRefineKernels(sets);
    return std::vector<const RefineKernels*>(sets, sets + count);
}

inline std::string colourName(uint32_t colour) {
    return "(" + std::to_string(colour >> 16) + ", " + std::to_string((colour >> 8) & 0xFF) + ", " +
           std::to_string(colour & 0xFF) + ")";
}

// Every set's nearestInCell, the colours handed over cell by cell, against
// nearestPaletteEntry.
inline std::string diffNearest(const uint8_t* colorTable, const std::vector<uint32_t>& colours) {
    std::map<uint32_t, std::vector<uint32_t>> byCell;
    for (uint32_t colour : colours) byCell[refineCellOf(colour)].push_back(colour);
    RefinePalette palette;
    buildRefinePalette(colorTable, palette);
    for (const auto& [cell, members] : byCell) {
        std::vector<int32_t> want;
        for (uint32_t c : members) want.push_back(nearestPaletteEntry(colorTable, c >> 16, (c >> 8) & 0xFF, c & 0xFF));
        for (const RefineKernels* kernels : kernelSets()) {
            std::vector<uint8_t> nearest(members.size());
            kernels->nearestInCell(palette, cell, members.data(), members.size(), nearest.data());
            for (size_t i = 0; i < members.size(); ++i) {
                if (nearest[i] != want[i]) {
                    return std::string(kernels->name) + " nearest entry to " + colourName(members[i]) + ": have " +
                           std::to_string(nearest[i]) + ", want " + std::to_string(want[i]);
                }
            }
        }
    }
    return "";
}

inline uint32_t pixelColour(const std::vector<uint8_t>& rgb, size_t pixel) {
    return static_cast<uint32_t>(rgb[3 * pixel]) << 16 | static_cast<uint32_t>(rgb[3 * pixel + 1]) << 8 |
           rgb[3 * pixel + 2];
}

// RefineColourIndex for a frame, built from its definition: slots in cell
// order, each cell's words in group order, and colours numbered by cell
// and place.
struct ColourIndexTables {
    std::vector<uint16_t> slotOfCell = std::vector<uint16_t>(1 << kRefineCellBits, 0);
    std::vector<uint32_t> firstWordOfSlot;
    std::vector<uint8_t> wordInSlot;
    std::vector<uint64_t> placeBits;
    std::vector<uint32_t> coloursBefore;
    // Each colour's number.
    std::map<uint32_t, uint32_t> numberOf;

    RefineColourIndex index() const {
        return {slotOfCell.data(), firstWordOfSlot.data(), wordInSlot.data(), placeBits.data(), coloursBefore.data()};
    }
};

inline ColourIndexTables colourIndexOf(const std::vector<uint8_t>& rgb) {
    std::map<std::pair<uint32_t, uint32_t>, uint32_t> colourAt;  // by cell, then place
    for (size_t p = 0; p < rgb.size() / 3; ++p) {
        const uint32_t colour = pixelColour(rgb, p);
        colourAt[{refineCellOf(colour), refinePlaceOf(colour)}] = colour;
    }
    ColourIndexTables tables;
    uint32_t previousCell = UINT32_MAX;
    uint32_t previousGroup = UINT32_MAX;
    for (const auto& [cellAndPlace, colour] : colourAt) {
        const auto [cell, place] = cellAndPlace;
        const uint32_t group = place / 64;
        if (cell != previousCell) {
            tables.slotOfCell[cell] = static_cast<uint16_t>(tables.firstWordOfSlot.size());
            tables.firstWordOfSlot.push_back(static_cast<uint32_t>(tables.placeBits.size()));
            tables.wordInSlot.resize(tables.wordInSlot.size() + kRefineGroupsPerCell);
            previousGroup = UINT32_MAX;
        }
        if (group != previousGroup) {
            const uint32_t slot = tables.slotOfCell[cell];
            tables.wordInSlot[slot * kRefineGroupsPerCell + group] =
                static_cast<uint8_t>(tables.placeBits.size() - tables.firstWordOfSlot[slot]);
            tables.placeBits.push_back(0);
            tables.coloursBefore.push_back(static_cast<uint32_t>(tables.numberOf.size()));
        }
        previousCell = cell;
        previousGroup = group;
        tables.placeBits.back() |= uint64_t{1} << (place % 64);
        tables.numberOf[colour] = static_cast<uint32_t>(tables.numberOf.size());
    }
    tables.coloursBefore.push_back(static_cast<uint32_t>(tables.numberOf.size()));
    return tables;
}

// Every set's countPixelsOfColours and indexPixels over the frame: the
// scalar set's against the counts and numbers of colourIndexOf, every
// other set's against the scalar set's.
inline std::string diffPixelPasses(const std::vector<uint8_t>& rgb) {
    const ColourIndexTables tables = colourIndexOf(rgb);
    const size_t pixels = rgb.size() / 3;
    std::vector<uint32_t> wantCounts(tables.numberOf.size());
    for (size_t p = 0; p < pixels; ++p) ++wantCounts[tables.numberOf.at(pixelColour(rgb, p))];
    // Any entry per colour: one that differs between neighbouring numbers.
    std::vector<uint8_t> entryOfColour(tables.numberOf.size());
    for (size_t i = 0; i < entryOfColour.size(); ++i) entryOfColour[i] = static_cast<uint8_t>(i * 97 + 13);
    std::vector<uint8_t> wantIndices(pixels);
    for (size_t p = 0; p < pixels; ++p) wantIndices[p] = entryOfColour[tables.numberOf.at(pixelColour(rgb, p))];
    std::string wantName = "colourIndexOf";
    for (const RefineKernels* kernels : kernelSets()) {
        std::vector<uint32_t> counts(wantCounts.size());
        kernels->countPixelsOfColours(tables.index(), rgb.data(), pixels, counts.data());
        for (size_t i = 0; i < counts.size(); ++i) {
            if (counts[i] != wantCounts[i]) {
                return std::string(kernels->name) + " pixels of colour number " + std::to_string(i) + ": have " +
                       std::to_string(counts[i]) + ", want " + std::to_string(wantCounts[i]) + " (" + wantName + ")";
            }
        }
        std::vector<uint8_t> indices(pixels);
        kernels->indexPixels(tables.index(), rgb.data(), pixels, entryOfColour.data(), indices.data());
        for (size_t p = 0; p < pixels; ++p) {
            if (indices[p] != wantIndices[p]) {
                return std::string(kernels->name) + " index of pixel " + std::to_string(p) + " " +
                       colourName(pixelColour(rgb, p)) + ": have " + std::to_string(indices[p]) + ", want " +
                       std::to_string(wantIndices[p]) + " (" + wantName + ")";
            }
        }
        // Equal to the definition's, so what the later sets must match.
        if (wantName == "colourIndexOf") wantName = kernels->name;
    }
    return "";
}

struct Refined {
    uint8_t table[768];
    std::vector<uint8_t> indices;
    bool entryUsed[256] = {};
};

// `kernels` null: the plain path.
inline Refined refine(const RefineKernels* kernels, const std::vector<uint8_t>& rgb, const uint8_t* seed,
                      int32_t steps) {
    Refined result;
    std::memcpy(result.table, seed, sizeof result.table);
    result.indices.assign(rgb.size() / 3, 0);
    refinePaletteWith(kernels, rgb.data(), static_cast<uint32_t>(rgb.size() / 3), steps, result.table,
                      result.indices.data(), result.entryUsed);
    return result;
}

inline std::string compareRefined(const Refined& have, const Refined& want) {
    for (int k = 0; k < 768; ++k) {
        if (have.table[k] != want.table[k]) {
            return "entry " + std::to_string(k / 3) + " component " + std::to_string(k % 3) + ": have " +
                   std::to_string(have.table[k]) + ", want " + std::to_string(want.table[k]);
        }
    }
    for (size_t i = 0; i < want.indices.size(); ++i) {
        if (have.indices[i] != want.indices[i]) {
            return "pixel " + std::to_string(i) + ": have index " + std::to_string(have.indices[i]) + ", want " +
                   std::to_string(want.indices[i]);
        }
    }
    for (int k = 0; k < 256; ++k) {
        if (have.entryUsed[k] != want.entryUsed[k]) return "used flag of entry " + std::to_string(k) + " differs";
    }
    return "";
}

// A whole refinement through every set against the plain path.
inline std::string diffRefinement(const std::vector<uint8_t>& rgb, const uint8_t* seed, int32_t steps) {
    const Refined want = refine(nullptr, rgb, seed, steps);
    for (const RefineKernels* kernels : kernelSets()) {
        const std::string difference = compareRefined(refine(kernels, rgb, seed, steps), want);
        if (!difference.empty()) {
            return std::string(kernels->name) + " refinement, " + std::to_string(steps) + " steps: " + difference;
        }
    }
    return "";
}

}  // namespace refinediff
