#pragma once

// The refinement's nearest-entry kernel written once over a vector type, for
// each source compiled for one instruction set (RefineKernels_sse41.cpp,
// RefineKernels_avx2.cpp). `Ops` supplies the vector type and its
// operations; one 32-bit lane serves one palette entry. Internal linkage,
// as in VectorKernels.h.

#include "quantizer/kernels/RefineKernels.h"
#include "quantizer/kernels/RefinePixelKernels.h"

namespace {

// Distances to candidates are measured a whole vector at a time, so the
// candidate list is padded with entries farther from every colour than
// any real entry can be; their squared distances still fit 32 bits
// shifted left by 8.
constexpr int16_t kRefineFar = 1000;

template <class Ops>
struct RefineCandidates {
    alignas(32) int16_t redGreen[2 * (256 + Ops::lanes32)];
    alignas(32) int16_t blueZero[2 * (256 + Ops::lanes32)];
    // The entry's index, which the low 8 bits of a distance key carry.
    alignas(32) int32_t entry[256 + Ops::lanes32];
    int32_t count;
};

// A pair of 16-bit lanes holding `low` then `high`, in every 32-bit lane.
template <class Ops>
typename Ops::Vec32 splatPair(int32_t low, int32_t high) {
    return Ops::splat32(static_cast<int32_t>(static_cast<uint32_t>(high) << 16 | (static_cast<uint32_t>(low) & 0xFFFF)));
}

// The entries of `palette` whose least squared distance to the cell is
// at most the least, over all entries, of the greatest squared distance to
// the cell: every entry that can be nearest to a colour of the cell, in
// index order.
template <class Ops>
void keepCandidates(const RefinePalette& palette, uint32_t cell, RefineCandidates<Ops>& kept) {
    using Vec = typename Ops::Vec32;
    constexpr int32_t lanes = Ops::lanes32;
    constexpr uint32_t side = 8 - kRefineCellShift;
    constexpr uint32_t sideMask = (1u << side) - 1;
    const int32_t lowRed = static_cast<int32_t>(cell >> (2 * side)) << kRefineCellShift;
    const int32_t lowGreen = static_cast<int32_t>((cell >> side) & sideMask) << kRefineCellShift;
    const int32_t lowBlue = static_cast<int32_t>(cell & sideMask) << kRefineCellShift;
    constexpr int32_t span = kRefineCellWidth - 1;
    const Vec lowRedGreen = splatPair<Ops>(lowRed, lowGreen);
    const Vec highRedGreen = splatPair<Ops>(lowRed + span, lowGreen + span);
    const Vec lowBlueZero = splatPair<Ops>(lowBlue, 0);
    const Vec highBlueZero = splatPair<Ops>(lowBlue + span, 0);
    const Vec zero = Ops::splat32(0);

    // Per component: the least distance to the cell's range is 0 inside it,
    // else the distance to the nearer end; the greatest is the distance to
    // the farther end.
    const auto leastAndGreatest = [&](Vec entry, Vec low, Vec high, Vec& least, Vec& greatest) {
        const Vec belowLow = Ops::sub16(low, entry);
        const Vec aboveHigh = Ops::sub16(entry, high);
        const Vec nearer = Ops::max16(Ops::max16(belowLow, aboveHigh), zero);
        const Vec farther = Ops::max16(Ops::sub16(entry, low), Ops::sub16(high, entry));
        least = Ops::add32(least, Ops::multiplyAdd16(nearer, nearer));
        greatest = Ops::add32(greatest, Ops::multiplyAdd16(farther, farther));
    };
    alignas(32) int32_t least[256];
    Vec bound = Ops::splat32(0x7FFFFFFF);
    for (int32_t k = 0; k < 256; k += lanes) {
        Vec leastSquared = zero;
        Vec greatestSquared = zero;
        leastAndGreatest(Ops::load16(palette.redGreen + 2 * k), lowRedGreen, highRedGreen, leastSquared,
                         greatestSquared);
        leastAndGreatest(Ops::load16(palette.blueZero + 2 * k), lowBlueZero, highBlueZero, leastSquared,
                         greatestSquared);
        Ops::store(least + k, leastSquared);
        bound = Ops::min32(bound, greatestSquared);
    }

    const Vec limit = Ops::splat32(Ops::minimum32(bound));
    int32_t count = 0;
    for (int32_t k = 0; k < 256; k += lanes) {
        uint32_t keep = ~Ops::laneMask32(Ops::greater32(Ops::load(least + k), limit)) & ((1u << lanes) - 1);
        while (keep != 0) {
            const int32_t entry = k + __builtin_ctz(keep);
            keep &= keep - 1;
            kept.redGreen[2 * count] = palette.redGreen[2 * entry];
            kept.redGreen[2 * count + 1] = palette.redGreen[2 * entry + 1];
            kept.blueZero[2 * count] = palette.blueZero[2 * entry];
            kept.blueZero[2 * count + 1] = 0;
            kept.entry[count] = entry;
            ++count;
        }
    }
    kept.count = count;
    for (int32_t pad = count; pad % lanes != 0; ++pad) {
        kept.redGreen[2 * pad] = kRefineFar;
        kept.redGreen[2 * pad + 1] = kRefineFar;
        kept.blueZero[2 * pad] = kRefineFar;
        kept.blueZero[2 * pad + 1] = 0;
        kept.entry[pad] = 255;
    }
}

// Each colour's nearest candidate by the key squared distance << 8 | entry,
// whose least value is the least distance at the lowest index.
template <class Ops>
void nearestInCellVector(const RefinePalette& palette, uint32_t cell, const uint32_t* colours, size_t count,
                         uint8_t* nearest) {
    using Vec = typename Ops::Vec32;
    constexpr int32_t lanes = Ops::lanes32;
    RefineCandidates<Ops> kept;
    keepCandidates<Ops>(palette, cell, kept);
    for (size_t i = 0; i < count; ++i) {
        const int32_t red = static_cast<int32_t>(colours[i] >> 16);
        const int32_t green = static_cast<int32_t>((colours[i] >> 8) & 0xFF);
        const int32_t blue = static_cast<int32_t>(colours[i] & 0xFF);
        const Vec colourRedGreen = splatPair<Ops>(red, green);
        const Vec colourBlueZero = splatPair<Ops>(blue, 0);
        Vec best = Ops::splat32(0x7FFFFFFF);
        for (int32_t c = 0; c < kept.count; c += lanes) {
            const Vec redGreen = Ops::sub16(Ops::load16(kept.redGreen + 2 * c), colourRedGreen);
            const Vec blueZero = Ops::sub16(Ops::load16(kept.blueZero + 2 * c), colourBlueZero);
            const Vec squared =
                Ops::add32(Ops::multiplyAdd16(redGreen, redGreen), Ops::multiplyAdd16(blueZero, blueZero));
            best = Ops::min32(best, Ops::or32(Ops::template shiftLeft32<8>(squared), Ops::load(kept.entry + c)));
        }
        nearest[i] = static_cast<uint8_t>(Ops::minimum32(best));
    }
}

// The set for `Ops`, with the pixel passes counting bits by `bitCount`.
template <class Ops, uint32_t (*bitCount)(uint64_t)>
const RefineKernels& refineVectorKernels(const char* name) {
    static const RefineKernels kernels = {name, nearestInCellVector<Ops>, countPixelsOfColoursWith<bitCount>,
                                          indexPixelsWith<bitCount>};
    return kernels;
}

}  // namespace
