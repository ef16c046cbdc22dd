#pragma once

// The palette refinement's fast paths against its plain reference: each
// kernel set this CPU has against a search of all 256 entries, and whole
// refinements through each set against the plain per-pixel path. Each
// check describes the first difference, or gives "" when all agree.
// Shared by the refinement tests and the benchmarks.

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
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
    for (const RefineKernels* kernels : kernelSets()) {
        for (const auto& [cell, members] : byCell) {
            std::vector<uint8_t> nearest(members.size());
            kernels->nearestInCell(palette, cell, members.data(), members.size(), nearest.data());
            for (size_t i = 0; i < members.size(); ++i) {
                const uint32_t c = members[i];
                const int32_t want = nearestPaletteEntry(colorTable, c >> 16, (c >> 8) & 0xFF, c & 0xFF);
                if (nearest[i] != want) {
                    return std::string(kernels->name) + " nearest entry to " + colourName(c) + ": have " +
                           std::to_string(nearest[i]) + ", want " + std::to_string(want);
                }
            }
        }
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
