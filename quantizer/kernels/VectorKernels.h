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

// Windows of one vector from the near positions on outward, appended to
// `upward` and `downward` after the near windows, in each direction until
// the green difference at a window's near end reaches the least distance:
// nothing further on is nearer. Returns the least distance, of
// `bestDistance` (the least lane of `least`) and the windows measured.
template <class Ops>
__attribute__((always_inline)) inline int32_t measureBeyondNear(const PaletteDistances<Ops>& distances, int32_t start,
                                                                int32_t c1, typename Ops::Vec16 least,
                                                                int32_t bestDistance, typename Ops::Vec16* upward,
                                                                int32_t& upCount, typename Ops::Vec16* downward,
                                                                int32_t& downCount) {
    constexpr int32_t lanes = Ops::lanes16;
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
    return bestDistance;
}

// The least k, for start + k, among the beyond windows' lanes at `target`
// (2147483647 for none).
template <class Ops>
__attribute__((always_inline)) inline int32_t firstUpwardBeyondNear(const typename Ops::Vec16* upward, int32_t upCount,
                                                                    typename Ops::Vec16 target) {
    constexpr int32_t lanes = Ops::lanes16;
    for (int32_t w = kLookupNear / lanes; w < upCount; ++w) {
        const uint32_t hits = Ops::laneMask16(Ops::equal16(upward[w], target));
        if (hits != 0) return w * lanes + __builtin_ctz(hits) / 2;
    }
    return 2147483647;
}

// The least k, for start - 1 - k, likewise.
template <class Ops>
__attribute__((always_inline)) inline int32_t firstDownwardBeyondNear(const typename Ops::Vec16* downward,
                                                                      int32_t downCount, typename Ops::Vec16 target) {
    constexpr int32_t lanes = Ops::lanes16;
    for (int32_t w = kLookupNear / lanes; w < downCount; ++w) {
        const uint32_t hits = Ops::laneMask16(Ops::equal16(downward[w], target));
        if (hits != 0) return w * lanes + lanes - 1 - (31 - __builtin_clz(hits)) / 2;
    }
    return 2147483647;
}

// Of start + upOffset (rank 2 x upOffset) and start - 1 - downOffset (rank
// 2 x downOffset + 1), the entry the walk meets first.
inline uint8_t firstInWalk(const LookupPalette& palette, int32_t start, int32_t upOffset, int32_t downOffset) {
    return palette.paletteIndex[upOffset <= downOffset ? start + upOffset : start - 1 - downOffset];
}

// The lookup for colours whose nearest entry may lie beyond the near
// positions, all measured in 16-bit lanes. An equal distance beyond them
// ranks after every near one.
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
    int32_t upCount = nearWindows;
    int32_t downCount = nearWindows;
    const int32_t bestDistance = measureBeyondNear<Ops>(distances, start, c1, least, Ops::minimum16(least), upward,
                                                        upCount, downward, downCount);

    const Vec target = Ops::splat16(bestDistance);
    const uint64_t upHits = nearHitsUpward<Ops>(upward, target);
    const int32_t upOffset =
        upHits != 0 ? __builtin_ctzll(upHits) / 2 : firstUpwardBeyondNear<Ops>(upward, upCount, target);
    const uint64_t downHits = nearHitsDownward<Ops>(downward, target);
    const int32_t downOffset = downHits != 0 ? kLookupNear - 1 - (63 - __builtin_clzll(downHits)) / 2
                                             : firstDownwardBeyondNear<Ops>(downward, downCount, target);
    return firstInWalk(palette, start, upOffset, downOffset);
}

// The position that the walk from `start` meets at `rank`: rank 2k is
// start + k, rank 2k + 1 is start - 1 - k.
inline int32_t positionAtRank(int32_t start, int32_t rank) { return start + ((rank >> 1) ^ -(rank & 1)); }

// The lookup for colours whose near positions gave an exact least key
// (distance below 255) that does not settle them: only the positions
// beyond are measured. One of them wins only when strictly nearer, as each
// ranks after every near one.
template <class Ops>
__attribute__((noinline)) uint8_t lookupVectorBeyond(const LookupPalette& palette, int32_t c0, int32_t c1, int32_t c2,
                                                     int32_t nearKey) {
    using Vec = typename Ops::Vec16;
    constexpr int32_t lanes = Ops::lanes16;
    constexpr int32_t nearWindows = kLookupNear / lanes;
    constexpr int32_t windows = 256 / lanes + 1;
    const PaletteDistances<Ops> distances(palette, c0, c1, c2);
    const int32_t start = palette.searchStart[c1];
    const int32_t nearDistance = nearKey >> 8;

    Vec upward[windows];  // the near windows' places stay unused
    Vec downward[windows];
    int32_t upCount = nearWindows;
    int32_t downCount = nearWindows;
    const int32_t bestDistance = measureBeyondNear<Ops>(distances, start, c1, Ops::splat16(nearDistance), nearDistance,
                                                        upward, upCount, downward, downCount);
    if (bestDistance == nearDistance) return palette.paletteIndex[positionAtRank(start, nearKey & 0xFF)];
    const Vec target = Ops::splat16(bestDistance);
    return firstInWalk(palette, start, firstUpwardBeyondNear<Ops>(upward, upCount, target),
                       firstDownwardBeyondNear<Ops>(downward, downCount, target));
}

// Walk ranks of the kLookupNear positions either side of the start, by
// position from start - kLookupNear: start + k ranks 2k, start - 1 - k
// ranks 2k + 1.
struct NearRanks {
    alignas(32) uint8_t below[kLookupNear];
    alignas(32) uint8_t above[kLookupNear];
    constexpr NearRanks() : below(), above() {
        for (int32_t k = 0; k < kLookupNear; ++k) {
            above[k] = static_cast<uint8_t>(2 * k);
            below[kLookupNear - 1 - k] = static_cast<uint8_t>(2 * k + 1);
        }
    }
};
constexpr NearRanks kNearRanks;

// The nearest entry by (distance, walk rank) as in lookupScalar, in 8-bit
// lanes over the kLookupNear positions either side of the start, which
// settle most colours. Each lane's distance over its rank makes a 16-bit
// key, so that the least key names both the least distance and the first
// position in the walk that holds it. nearKeyLimit sends the rest on: to
// lookupVectorBeyond when the nearest entry may lie beyond the near
// positions, and to lookupVectorFar when the key itself may be wrong, as
// when the least distance is 255, which in saturating byte lanes may stand
// for more, or where the greens are not ordered about the start.
template <class Ops>
__attribute__((always_inline)) inline uint8_t lookupVector(const LookupPalette& palette, int32_t c0, int32_t c1,
                                                           int32_t c2) {
    using Vec = typename Ops::Vec8;
    using Keys = typename Ops::Vec16;
    constexpr int32_t lanes = Ops::lanes8;
    constexpr int32_t nearWindows = kLookupNear / lanes;
    const int32_t start = palette.searchStart[c1];
    const Vec colour0 = Ops::splat8(c0);
    const Vec colour1 = Ops::splat8(c1);
    const Vec colour2 = Ops::splat8(c2);
    // Greens from the start on are at least c1, those below at most c1
    // (nearGreensOrdered), so that one saturating subtraction gives the
    // green difference.
    const auto distancesAt = [&](int32_t position, Vec greenDifference) {
        const int32_t at = kLookupPad + position;
        return Ops::or8(
            Ops::addSaturated8(
                Ops::addSaturated8(Ops::absDiff8(Ops::loadUnaligned8(palette.bytes0 + at), colour0), greenDifference),
                Ops::absDiff8(Ops::loadUnaligned8(palette.bytes2 + at), colour2)),
            Ops::loadUnaligned8(palette.outside + at));
    };
    const auto greensAt = [&](int32_t position) { return Ops::loadUnaligned8(palette.bytes1 + kLookupPad + position); };
    const auto leastKey = [](Vec ranks, Vec distances) {
        return Ops::minUnsigned16(Ops::interleaveLow8(ranks, distances), Ops::interleaveHigh8(ranks, distances));
    };

    // Window w: the lanes positions from start + w x lanes upward, and the
    // lanes below start - w x lanes downward.
    const auto windowKeys = [&](int32_t w) {
        const int32_t up = start + w * lanes;
        const int32_t down = start - (w + 1) * lanes;
        const Vec upward = distancesAt(up, Ops::subSaturated8(greensAt(up), colour1));
        const Vec downward = distancesAt(down, Ops::subSaturated8(colour1, greensAt(down)));
        const Vec upwardRanks = Ops::loadUnaligned8(kNearRanks.above + w * lanes);
        const Vec downwardRanks = Ops::loadUnaligned8(kNearRanks.below + kLookupNear - (w + 1) * lanes);
        return Ops::minUnsigned16(leastKey(upwardRanks, upward), leastKey(downwardRanks, downward));
    };
    Keys least = windowKeys(0);
    for (int32_t w = 1; w < nearWindows; ++w) least = Ops::minUnsigned16(least, windowKeys(w));
    const int32_t key = Ops::minimum16(least);
    if (key >= palette.nearKeyLimit[c1]) {
        return key < (0xFF << 8) && palette.nearGreensOrdered[c1] ? lookupVectorBeyond<Ops>(palette, c0, c1, c2, key)
                                                                  : lookupVectorFar<Ops>(palette, c0, c1, c2);
    }
    return palette.paletteIndex[positionAtRank(start, key & 0xFF)];
}

// The number of bits each 8-bit mask sets.
struct BitCounts {
    uint8_t of[256];
    constexpr BitCounts() : of() {
        for (int32_t mask = 1; mask < 256; ++mask) of[mask] = static_cast<uint8_t>(of[mask >> 1] + (mask & 1));
    }
};
constexpr BitCounts kBitCounts;

// probeColourCache a vector of pixels a step: each lane hashes a colour and
// loads its slot, and the missed lanes' colours and offsets are stored
// together at the end of the list.
template <class Ops>
size_t probeColourCacheVector(const ColourCache& cache, const uint8_t* rgb, size_t size, uint8_t* indices,
                              ColourMisses& misses) {
    using Vec = typename Ops::Vec32;
    constexpr int32_t lanes = Ops::lanes32;
    static_assert(lanes <= static_cast<int32_t>(ColourMisses::vectorRoom), "a vector of misses fits the room");
    const Vec multiplier = Ops::splat32(static_cast<int32_t>(kColourHashMultiplier));
    size_t listed = 0;
    size_t i = 0;
    for (; i + lanes <= size; i += lanes) {
        const Vec colours = Ops::loadColours(rgb + 3 * i);
        const Vec slots =
            Ops::template shiftRightLogical32<32 - ColourCache::slotBits>(Ops::mul32(colours, multiplier));
        const Vec held = Ops::gather32(cache.slots, slots);
        Ops::storeLowBytes32(indices + i, held);
        const uint32_t missed =
            ~Ops::laneMask32(Ops::equal32(Ops::template shiftRightLogical32<8>(held), colours)) & ((1u << lanes) - 1);
        Ops::storeUnaligned(misses.colours + listed, Ops::compress32(colours, missed));
        const Vec offsets = Ops::add32(Ops::lanePositions32(), Ops::splat32(static_cast<int32_t>(i)));
        Ops::storeUnaligned(misses.offsets + listed, Ops::compress32(offsets, missed));
        listed += kBitCounts.of[missed];
    }
    return probeColourCache(cache, rgb, i, size, indices, misses, listed);
}

template <class Ops>
void mapPixelsVector(const LookupPalette& palette, ColourCache& cache, const uint8_t* rgb, size_t count,
                     uint8_t* indices) {
    mapBatchesThroughCache<lookupVector<Ops>, probeColourCacheVector<Ops>>(palette, cache, rgb, count, indices);
}

template <class Ops>
const QuantizerKernels& vectorKernels(const char* name) {
    static const QuantizerKernels kernels = {name, contestVector<Ops>, moveNeighbourhoodVector<Ops>, lookupVector<Ops>,
                                             mapPixelsVector<Ops>};
    return kernels;
}

}  // namespace
