#pragma once

// The quantiser kernels written once over a vector type, for each source
// that is compiled for one instruction set (QuantizerKernels_sse41.cpp,
// QuantizerKernels_avx2.cpp). `Ops` supplies the vector type and its
// operations. Everything here has internal linkage, so code built for one
// instruction set never stands in for another's at link time.

#include "quantizer/NeuQuant.h"
#include "quantizer/kernels/ColourCacheLoop.h"
#include "quantizer/kernels/QuantizerKernels.h"

namespace {

// Of the lanes holding the least value, the lowest position; a lane's
// position is its step x lanes + the lane.
template <class Ops>
__attribute__((always_inline)) inline int32_t firstLeast(typename Ops::Vec16 values, typename Ops::Vec16 steps) {
    const int32_t least = Ops::minimumSigned16(values);
    const typename Ops::Vec16 positions =
        Ops::add16(Ops::template shiftLeft16<Ops::laneShift16>(steps), Ops::lanePositions16());
    return Ops::minimum16(Ops::select16(Ops::equal16(values, Ops::splat16(least)), positions, Ops::splat16(0x7FFF)));
}

// 16 (or 8) neurons a step in 16-bit lanes: distances reach 3 x 4080, and
// learnWith keeps to networks whose bias >> 12 and biased distances fit 16
// bits throughout training. Each lane keeps its least value and the first
// step that reached it.
template <class Ops>
int32_t contestVector(TrainingNetwork& network, int32_t s0, int32_t s1, int32_t s2) {
    using Vec16 = typename Ops::Vec16;
    using Vec32 = typename Ops::Vec32;
    constexpr int32_t lanes = Ops::lanes16;
    constexpr int32_t half = Ops::lanes32;
    const Vec16 sample0 = Ops::splat16(s0);
    const Vec16 sample1 = Ops::splat16(s1);
    const Vec16 sample2 = Ops::splat16(s2);
    const Vec16 one = Ops::splat16(1);
    Vec16 step = Ops::splat16(0);
    Vec16 nearestDistance = Ops::splat16(0x7FFF);
    Vec16 nearestStep = step;
    Vec16 chosenDistance = Ops::splat16(0x7FFF);
    Vec16 chosenStep = step;
    for (int32_t i = 0; i < 256; i += lanes) {
        const Vec16 distance = Ops::add16(Ops::add16(Ops::abs16(Ops::sub16(Ops::load16(network.c0 + i), sample0)),
                                                     Ops::abs16(Ops::sub16(Ops::load16(network.c1 + i), sample1))),
                                          Ops::abs16(Ops::sub16(Ops::load16(network.c2 + i), sample2)));
        const Vec32 lowFrequency = Ops::load(network.frequencies + i);
        const Vec32 highFrequency = Ops::load(network.frequencies + i + half);
        const Vec32 lowBias = Ops::sub32(Ops::load(network.balance + i),
                                         Ops::template shiftLeft32<NeuQuant::biasGainShift>(lowFrequency));
        const Vec32 highBias = Ops::sub32(Ops::load(network.balance + i + half),
                                          Ops::template shiftLeft32<NeuQuant::biasGainShift>(highFrequency));
        constexpr int biasShift = NeuQuant::freqShift - NeuQuant::colorShift;
        const Vec16 biased = Ops::sub16(distance, Ops::pack16(Ops::template shiftRight32<biasShift>(lowBias),
                                                              Ops::template shiftRight32<biasShift>(highBias)));
        nearestStep = Ops::select16(Ops::greater16(nearestDistance, distance), step, nearestStep);
        nearestDistance = Ops::min16(nearestDistance, distance);
        chosenStep = Ops::select16(Ops::greater16(chosenDistance, biased), step, chosenStep);
        chosenDistance = Ops::min16(chosenDistance, biased);
        Ops::store(network.frequencies + i,
                   Ops::sub32(lowFrequency, Ops::template shiftRight32<NeuQuant::freqDecayShift>(lowFrequency)));
        Ops::store(network.frequencies + i + half,
                   Ops::sub32(highFrequency, Ops::template shiftRight32<NeuQuant::freqDecayShift>(highFrequency)));
        step = Ops::add16(step, one);
    }
    network.frequencies[firstLeast<Ops>(nearestDistance, nearestStep)] += NeuQuant::winnerFreqGain;
    return firstLeast<Ops>(chosenDistance, chosenStep);
}

// Whole vectors from the one holding the first moved neuron; weights of 0
// leave the neurons outside the neighbourhood as they are. The products
// need 32 bits, so components widen for the arithmetic.
template <class Ops>
void moveNeighbourhoodVector(TrainingNetwork& network, int32_t position, int32_t reach, const int32_t* weights,
                             int32_t s0, int32_t s1, int32_t s2) {
    using Vec = typename Ops::Vec32;
    constexpr int32_t lanes = Ops::lanes32;
    const int32_t first = position - reach + 1 < 0 ? 0 : (position - reach + 1) & ~(lanes - 1);
    const int32_t last = position + reach - 1 > 255 ? 255 : position + reach - 1;
    const Vec samples[3] = {Ops::splat32(s0), Ops::splat32(s1), Ops::splat32(s2)};
    int16_t* const components[3] = {network.c0, network.c1, network.c2};
    for (int32_t p = first; p <= last; p += lanes) {
        const Vec weight = Ops::loadUnaligned(weights + kWeightCentre + p - position);
        for (int32_t c = 0; c < 3; ++c) {
            const Vec value = Ops::loadWidened(components[c] + p);
            const Vec product = Ops::mul32(Ops::sub32(value, samples[c]), weight);
            // Division by 2^18 truncating toward zero, as C++ divides.
            const Vec roundUp = Ops::template shiftRightLogical32<32 - NeuQuant::rateWeightShift>(
                Ops::template shiftRight32<31>(product));
            const Vec quotient = Ops::template shiftRight32<NeuQuant::rateWeightShift>(Ops::add32(product, roundUp));
            Ops::storeNarrowed(components[c] + p, Ops::sub32(value, quotient));
        }
    }
}

template <class Ops>
struct PaletteDistances {
    using Vec = typename Ops::Vec16;
    const LookupPalette& palette;
    Vec colour0;
    Vec colour1;
    Vec colour2;

    PaletteDistances(const LookupPalette& palette, int32_t c0, int32_t c1, int32_t c2)
        : palette(palette), colour0(Ops::splat16(c0)), colour1(Ops::splat16(c1)), colour2(Ops::splat16(c2)) {}

    // Distances of the lanes sorted positions from `position` on.
    Vec at(int32_t position) const {
        const int32_t index = kLookupPad + position;
        return Ops::add16(Ops::add16(Ops::abs16(Ops::sub16(Ops::loadUnaligned16(palette.c0 + index), colour0)),
                                     Ops::abs16(Ops::sub16(Ops::loadUnaligned16(palette.c1 + index), colour1))),
                          Ops::abs16(Ops::sub16(Ops::loadUnaligned16(palette.c2 + index), colour2)));
    }
    int32_t green(int32_t position) const { return palette.c1[kLookupPad + position]; }
};

// Two bits a lane; window w holds the lanes positions from start + w x lanes
// (upward) or below start - w x lanes (downward). Upward the lowest bit is
// the nearest position, downward the highest.
template <class Ops>
uint64_t nearHitsUpward(const typename Ops::Vec16* upward, typename Ops::Vec16 target) {
    constexpr int32_t lanes = Ops::lanes16;
    uint64_t hits = 0;
    for (int32_t w = 0; w < kLookupNear / lanes; ++w) {
        hits |= static_cast<uint64_t>(Ops::laneMask16(Ops::equal16(upward[w], target))) << (w * 2 * lanes);
    }
    return hits;
}

template <class Ops>
uint64_t nearHitsDownward(const typename Ops::Vec16* downward, typename Ops::Vec16 target) {
    constexpr int32_t lanes = Ops::lanes16;
    constexpr int32_t nearWindows = kLookupNear / lanes;
    uint64_t hits = 0;
    for (int32_t w = 0; w < nearWindows; ++w) {
        hits |= static_cast<uint64_t>(Ops::laneMask16(Ops::equal16(downward[w], target)))
                << ((nearWindows - 1 - w) * 2 * lanes);
    }
    return hits;
}

// The lookup for colours whose nearest entry may lie beyond the near
// positions: windows of one vector go on outward in each direction until
// the green difference at a window's near end reaches the best distance.
// Nothing beyond is nearer, and an equal distance there ranks after every
// one measured, which all lie nearer the start.
template <class Ops>
__attribute__((noinline)) uint8_t lookupVectorFar(const LookupPalette& palette, int32_t c0, int32_t c1, int32_t c2) {
    using Vec = typename Ops::Vec16;
    constexpr int32_t lanes = Ops::lanes16;
    constexpr int32_t nearWindows = kLookupNear / lanes;
    constexpr int32_t windows = 256 / lanes + 1;
    const PaletteDistances<Ops> distances(palette, c0, c1, c2);
    const int32_t start = palette.searchStart[c1];

    Vec upward[windows];
    Vec downward[windows];
    Vec least = Ops::splat16(0x7FFF);
    for (int32_t w = 0; w < nearWindows; ++w) {
        upward[w] = distances.at(start + w * lanes);
        downward[w] = distances.at(start - (w + 1) * lanes);
        least = Ops::min16(least, Ops::min16(upward[w], downward[w]));
    }
    int32_t bestDistance = Ops::minimum16(least);
    int32_t upCount = nearWindows;
    int32_t downCount = nearWindows;
    int32_t up = start + kLookupNear;    // first position of the next upward window
    int32_t down = start - kLookupNear;  // one past the last position of the next downward window
    bool upOpen = up <= 255 && distances.green(up) - c1 < bestDistance;
    bool downOpen = down > 0 && c1 - distances.green(down - 1) < bestDistance;
    while (upOpen || downOpen) {
        if (upOpen) {
            upward[upCount] = distances.at(up);
            least = Ops::min16(least, upward[upCount++]);
            up += lanes;
        }
        if (downOpen) {
            downward[downCount] = distances.at(down - lanes);
            least = Ops::min16(least, downward[downCount++]);
            down -= lanes;
        }
        bestDistance = Ops::minimum16(least);
        upOpen = upOpen && up <= 255 && distances.green(up) - c1 < bestDistance;
        downOpen = downOpen && down > 0 && c1 - distances.green(down - 1) < bestDistance;
    }

    const Vec target = Ops::splat16(bestDistance);
    int32_t upOffset = 2147483647;  // k for position start + k
    const uint64_t upHits = nearHitsUpward<Ops>(upward, target);
    if (upHits != 0) {
        upOffset = __builtin_ctzll(upHits) / 2;
    } else {
        for (int32_t w = nearWindows; w < upCount; ++w) {
            const uint32_t hits = Ops::laneMask16(Ops::equal16(upward[w], target));
            if (hits != 0) {
                upOffset = w * lanes + __builtin_ctz(hits) / 2;
                break;
            }
        }
    }
    int32_t downOffset = 2147483647;  // k for position start - 1 - k
    const uint64_t downHits = nearHitsDownward<Ops>(downward, target);
    if (downHits != 0) {
        downOffset = kLookupNear - 1 - (63 - __builtin_clzll(downHits)) / 2;
    } else {
        for (int32_t w = nearWindows; w < downCount; ++w) {
            const uint32_t hits = Ops::laneMask16(Ops::equal16(downward[w], target));
            if (hits != 0) {
                downOffset = w * lanes + lanes - 1 - (31 - __builtin_clz(hits)) / 2;
                break;
            }
        }
    }
    // Ranks 2 x upOffset and 2 x downOffset + 1.
    const int32_t position = upOffset <= downOffset ? start + upOffset : start - 1 - downOffset;
    return palette.paletteIndex[position];
}

// The nearest entry by (distance, walk rank) as in lookupScalar, in 8-bit
// lanes. The kLookupNear positions on either side of the start settle most
// colours: then the least distance among them comes first, and the lowest
// rank holding it, the lowest such position upward against the highest
// downward. Otherwise lookupVectorFar goes on: when the nearest entry may
// lie beyond the near positions, or when the least distance is 255, which
// in saturating byte lanes may stand for more.
template <class Ops>
__attribute__((always_inline)) inline uint8_t lookupVector(const LookupPalette& palette, int32_t c0, int32_t c1,
                                                           int32_t c2) {
    using Vec = typename Ops::Vec8;
    constexpr int32_t lanes = Ops::lanes8;
    constexpr int32_t nearWindows = kLookupNear / lanes;
    static_assert(nearWindows * lanes == 32, "each side's lane masks fill 32 bits");
    const int32_t start = palette.searchStart[c1];
    const Vec colour0 = Ops::splat8(c0);
    const Vec colour1 = Ops::splat8(c1);
    const Vec colour2 = Ops::splat8(c2);
    const auto distancesAt = [&](int32_t position) {
        const int32_t at = kLookupPad + position;
        return Ops::or8(
            Ops::addSaturated8(Ops::addSaturated8(Ops::absDiff8(Ops::loadUnaligned8(palette.bytes0 + at), colour0),
                                                  Ops::absDiff8(Ops::loadUnaligned8(palette.bytes1 + at), colour1)),
                               Ops::absDiff8(Ops::loadUnaligned8(palette.bytes2 + at), colour2)),
            Ops::loadUnaligned8(palette.outside + at));
    };

    Vec upward[nearWindows];    // window w: positions start + w x lanes onward
    Vec downward[nearWindows];  // window w: the lanes positions below start - w x lanes
    Vec least = Ops::splat8(0xFF);
    for (int32_t w = 0; w < nearWindows; ++w) {
        upward[w] = distancesAt(start + w * lanes);
        downward[w] = distancesAt(start - (w + 1) * lanes);
        least = Ops::min8(least, Ops::min8(upward[w], downward[w]));
    }
    const int32_t bestDistance = Ops::minimum8(least);
    const int32_t up = start + kLookupNear;
    const int32_t down = start - kLookupNear;
    if (bestDistance == 0xFF || (up <= 255 && palette.c1[kLookupPad + up] - c1 < bestDistance) ||
        (down > 0 && c1 - palette.c1[kLookupPad + down - 1] < bestDistance)) {
        return lookupVectorFar<Ops>(palette, c0, c1, c2);
    }

    // A bit a lane; upward the lowest bit is the nearest position, downward
    // the highest.
    const Vec target = Ops::splat8(bestDistance);
    uint32_t upHits = 0;
    uint32_t downHits = 0;
    for (int32_t w = 0; w < nearWindows; ++w) {
        upHits |= Ops::laneMask8(Ops::equal8(upward[w], target)) << (w * lanes);
        downHits |= Ops::laneMask8(Ops::equal8(downward[w], target)) << ((nearWindows - 1 - w) * lanes);
    }
    // Position start + upOffset ranks 2 x upOffset, start - 1 - downOffset
    // ranks 2 x downOffset + 1; a side without a hit gets an offset past 32
    // and ranks last. No branches: which side wins is unpredictable.
    const int32_t upOffset = __builtin_ctzll(static_cast<uint64_t>(upHits) | uint64_t{1} << 40);
    const int32_t downOffset = __builtin_clzll(static_cast<uint64_t>(downHits) << 32 | 1u);
    const int32_t position = upOffset <= downOffset ? start + upOffset : start - 1 - downOffset;
    return palette.paletteIndex[position];
}

template <class Ops>
void mapPixelsVector(const LookupPalette& palette, ColourCache& cache, const uint8_t* rgb, size_t count,
                     uint8_t* indices) {
    mapThroughCache<lookupVector<Ops>>(palette, cache, rgb, count, indices);
}

template <class Ops>
const QuantizerKernels& vectorKernels(const char* name) {
    static const QuantizerKernels kernels = {name, contestVector<Ops>, moveNeighbourhoodVector<Ops>, lookupVector<Ops>,
                                             mapPixelsVector<Ops>};
    return kernels;
}

}  // namespace
