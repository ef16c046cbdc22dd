/*
 * Implements the quantiser's loops in plain integer C++ and prepares the tables that the kernels
 * read. In training, a contest chooses a neuron and the neighbourhood move shifts it and its
 * neighbours by the weights from setNeighbourhoodWeights; both update the caller's TrainingNetwork
 * in place. After sorting, buildLookupPalette comes first, then prepareColourCache, which already
 * looks up a colour, then pixel mapping through that cache. Apart from the constant kernel table,
 * all state lives in structures the caller passes in.
 */
#include "quantizer/kernels/QuantizerKernels.h"

#include <algorithm>
#include <cstring>

#include "quantizer/NeuQuant.h"
#include "quantizer/kernels/ColourCacheLoop.h"

namespace {

int32_t absolute(int32_t value) { return value < 0 ? -value : value; }

// One pass finds two winners: the nearest neuron, which only gains frequency, and the one with the
// least bias-adjusted distance, which is returned. Both comparisons are strict, so the lowest
// position wins a tie.
int32_t contestScalar(TrainingNetwork& network, int32_t s0, int32_t s1, int32_t s2) {
    int32_t bestDistance = 2147483647;
    int32_t bestBiasedDistance = 2147483647;
    int32_t nearest = 0;
    int32_t chosen = 0;
    for (int32_t i = 0; i < 256; ++i) {
        const int32_t distance =
            absolute(network.c0[i] - s0) + absolute(network.c1[i] - s1) + absolute(network.c2[i] - s2);
        if (distance < bestDistance) {
            bestDistance = distance;
            nearest = i;
        }
        // The bias is rebuilt from the frequency as it stood before this contest, so this must
        // stay ahead of the decay below. With a balance of 262144, a frequency of 320 gives 262144
        // - 327680 = -65536; a negative bias adds to the distance, which holds back neurons that
        // win often.
        const int32_t bias = network.balance[i] - (network.frequencies[i] << NeuQuant::biasGainShift);
        const int32_t biasedDistance = distance - (bias >> (NeuQuant::freqShift - NeuQuant::colorShift));
        if (biasedDistance < bestBiasedDistance) {
            bestBiasedDistance = biasedDistance;
            chosen = i;
        }
        network.frequencies[i] -= network.frequencies[i] >> NeuQuant::freqDecayShift;
    }
    // Added after the loop, so that the new gain is not itself decayed in this contest. As the
    // balance stays put, this lowers the neuron's bias too.
    network.frequencies[nearest] += NeuQuant::winnerFreqGain;
    return chosen;
}

void moveNeighbourhoodScalar(TrainingNetwork& network, int32_t position, int32_t reach, const int32_t* weights,
                             int32_t s0, int32_t s1, int32_t s2) {
    // For position 3 and reach 5 the ends -1 and 7 become 0 and 7, and the first weight read is at
    // index 40 - 3 = 37.
    const int32_t first = position - reach + 1 < 0 ? 0 : position - reach + 1;
    const int32_t last = position + reach - 1 > 255 ? 255 : position + reach - 1;
    for (int32_t p = first; p <= last; ++p) {
        const int32_t weight = weights[kWeightCentre + p - position];
        // Division rounds toward zero, where a right shift would round a negative product down, so
        // the two are not interchangeable here.
        network.c0[p] =
            static_cast<int16_t>(network.c0[p] - ((network.c0[p] - s0) * weight) / NeuQuant::rateWeightUnit);
        network.c1[p] =
            static_cast<int16_t>(network.c1[p] - ((network.c1[p] - s1) * weight) / NeuQuant::rateWeightUnit);
        network.c2[p] =
            static_cast<int16_t>(network.c2[p] - ((network.c2[p] - s2) * weight) / NeuQuant::rateWeightUnit);
    }
}

// The nearest entry by (distance, walk rank), where the walk from the start
// position meets start, start - 1, start + 1, start - 2, ...: rank 2k for
// start + k and 2k - 1 for start - k. Each direction stops once the green
// difference alone exceeds the best distance, since the palette is sorted
// by green and nothing further on can even tie.
uint8_t lookupScalar(const LookupPalette& palette, int32_t c0, int32_t c1, int32_t c2) {
    const int32_t start = palette.searchStart[c1];
    int32_t bestDistance = 2147483647;
    int32_t bestKey = 2147483647;
    int32_t bestPosition = start;
    bool upOpen = true;
    bool downOpen = true;
    for (int32_t k = 0; upOpen || downOpen; ++k) {
        const int32_t candidates[2] = {start + k, start - 1 - k};
        for (int32_t side = 0; side < 2; ++side) {
            bool& open = side == 0 ? upOpen : downOpen;
            const int32_t position = candidates[side];
            if (!open) continue;
            if (position < 0 || position > 255) {
                open = false;
                continue;
            }
            const int32_t green = palette.c1[kLookupPad + position];
            if (absolute(green - c1) > bestDistance) {
                open = false;
                continue;
            }
            const int32_t distance = absolute(palette.c0[kLookupPad + position] - c0) + absolute(green - c1) +
                                     absolute(palette.c2[kLookupPad + position] - c2);
            // The factor 512 leaves room for ranks up to 510, so the rank only settles equal
            // distances. At distance 10, start + 2 has key 5124 and start - 2 has 5123, so the
            // latter wins.
            const int32_t key = distance * 512 + 2 * k + side;
            if (key < bestKey) {
                bestKey = key;
                bestDistance = distance;
                bestPosition = position;
            }
        }
    }
    return palette.paletteIndex[bestPosition];
}

void mapPixelsScalar(const LookupPalette& palette, ColourCache& cache, const uint8_t* rgb, size_t count,
                     uint8_t* indices) {
    mapThroughCache<lookupScalar>(palette, cache, rgb, count, indices);
}

}  // namespace

void setNeighbourhoodWeights(int32_t rate, int32_t size, const int32_t (&neighborWeights)[32],
                             int32_t (&weightsByOffset)[kWeightSpan], int32_t& reach) {
    // Offsets outside the neighbourhood must weigh 0, because the span is rounded out to whole
    // vectors that reach past it.
    std::memset(weightsByOffset, 0, sizeof weightsByOffset);
    weightsByOffset[kWeightCentre] = rate << NeuQuant::weightShift;
    for (int32_t k = 1; k < size; ++k) {
        weightsByOffset[kWeightCentre + k] = neighborWeights[k];
        weightsByOffset[kWeightCentre - k] = neighborWeights[k];
    }
    reach = size > 0 ? size : 1;
}

void buildLookupPalette(const int32_t (&neurons)[256][4], const int32_t (&searchStart)[256], LookupPalette& palette) {
    int16_t* const components[3] = {palette.c0, palette.c1, palette.c2};
    uint8_t* const bytes[3] = {palette.bytes0, palette.bytes1, palette.bytes2};
    for (int32_t at = 0; at < kLookupPad + 256 + kLookupPad; ++at) {
        const int32_t p = at - kLookupPad;
        const bool inside = p >= 0 && p < 256;
        for (int32_t c = 0; c < 3; ++c) {
            components[c][at] = inside ? static_cast<int16_t>(neurons[p][c]) : kLookupFar;
            bytes[c][at] = inside ? static_cast<uint8_t>(neurons[p][c]) : 0;
        }
        palette.outside[at] = inside ? 0 : 0xFF;
        if (inside) palette.paletteIndex[p] = static_cast<uint8_t>(neurons[p][3]);
    }
    std::memcpy(palette.searchStart, searchStart, sizeof palette.searchStart);
    for (int32_t green = 0; green < 256; ++green) {
        const int32_t start = searchStart[green];
        const int32_t up = start + kLookupNear;
        const int32_t down = start - kLookupNear;
        // Start 0 needs its own case: the entry below it is padding, whose green of 2000 would
        // fail the comparison.
        const bool ordered =
            palette.c1[kLookupPad + start] >= green && (start == 0 || palette.c1[kLookupPad + start - 1] <= green);
        // The largest least distance that the near positions settle; ordered
        // greens make it 0 or more.
        int32_t settled = 254;
        // Position start + 32 is the first that the near window leaves out above, start - 33 the
        // first below. With green 100 and greens 112 and 95 there, settled is 5 and the limit 6 <<
        // 8 = 1536: distance 5 passes even at rank 63 (key 1343), distance 6 does not.
        if (up <= 255) settled = std::min(settled, palette.c1[kLookupPad + up] - green);
        if (down > 0) settled = std::min(settled, green - palette.c1[kLookupPad + down - 1]);
        palette.nearGreensOrdered[green] = ordered;
        palette.nearKeyLimit[green] = ordered ? static_cast<uint16_t>((settled + 1) << 8) : 0;
    }
}

void prepareColourCache(ColourCache& cache, const LookupPalette& palette,
                        uint8_t (*lookup)(const LookupPalette&, int32_t, int32_t, int32_t)) {
    // Zero reads as "black maps to 0" in every slot; only black's own slot
    // can be asked about black, and that one gets the true answer.
    std::memset(cache.slots, 0, sizeof cache.slots);
    // Black is colour 0, so its slot value, colour << 8 | index, is just the index that the lookup
    // returns.
    cache.slots[colourCacheSlot(0)] = lookup(palette, 0, 0, 0);
}

const QuantizerKernels& scalarQuantizerKernels() {
    static const QuantizerKernels kernels = {"scalar", contestScalar, moveNeighbourhoodScalar, lookupScalar,
                                             mapPixelsScalar};
    return kernels;
}
