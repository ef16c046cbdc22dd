#include "quantizer/NeuQuant.h"

#include <cstdlib>
#include <new>

#include "quantizer/kernels/Dispatch.h"

namespace {

int32_t absolute(int32_t value) { return value < 0 ? -value : value; }

}  // namespace

NeuQuant::NeuQuant(const uint8_t* pixels, uint64_t byteCount, int32_t sampleFactor)
    : pixels(pixels), byteCount(byteCount), sampleFactor(sampleFactor) {
    for (int32_t i = 0; i < 256; ++i) {
        const int32_t grey = (i << (colorShift + 8)) / 256;
        neurons[i][0] = grey;
        neurons[i][1] = grey;
        neurons[i][2] = grey;
        neurons[i][3] = 0;
        frequencies[i] = freqUnit / 256;
        biases[i] = 0;
    }
}

uint8_t* NeuQuant::process() {
    const QuantizerKernels* kernels = activeQuantizerKernels();
    if (kernels) {
        learnWith(*kernels);
    } else {
        learn();
    }
    unbiasnet();
    inxbuild();
    return colorMap();
}

void NeuQuant::computeNeighborWeights(int32_t rate, int32_t size) {
    const int32_t sizeSquared = size * size;
    for (int32_t k = 0; k < size; ++k) {
        neighborWeights[k] = rate * (((sizeSquared - k * k) * weightUnit) / sizeSquared);
    }
}

// Trains on about one pixel in sampleFactor, visited with a prime step so
// the samples spread over the whole image; rate and radius fall in 100 or
// more even steps. Calls train(s0, s1, s2, rate, size) for each sample and
// reweigh(rate, size) at the start and whenever rate and radius fall.
template <typename Train, typename Reweigh>
void NeuQuant::runTrainingSchedule(Train train, Reweigh reweigh) {
    if (byteCount < static_cast<uint64_t>(smallImageBytes)) sampleFactor = 1;
    rateDecrement = 30 + (sampleFactor - 1) / 3;

    const uint64_t sampleCount = byteCount / (3 * static_cast<uint64_t>(sampleFactor));
    uint64_t interval = sampleCount / cycleCount;
    int32_t rate = initialRate;
    int32_t radius = initialRadius;
    int32_t size = radius >> radiusShift;
    if (size <= 1) size = 0;
    reweigh(rate, size);

    uint64_t step;
    if (byteCount < static_cast<uint64_t>(smallImageBytes)) {
        step = 3;
    } else if (byteCount % stepPrimeA != 0) {
        step = 3 * stepPrimeA;
    } else if (byteCount % stepPrimeB != 0) {
        step = 3 * stepPrimeB;
    } else if (byteCount % stepPrimeC != 0) {
        step = 3 * stepPrimeC;
    } else {
        step = 3 * stepPrimeD;
    }

    uint64_t position = 0;
    for (uint64_t counter = 0; counter < sampleCount;) {
        // A byte count that is not a whole number of triples can wrap the
        // position onto the last one or two bytes: that sample is skipped
        // rather than read past the buffer.
        if (position + 3 <= byteCount) {
            train(pixels[position] << colorShift, pixels[position + 1] << colorShift,
                  pixels[position + 2] << colorShift, rate, size);
        }

        position += step;
        if (position >= byteCount) position -= byteCount;

        ++counter;
        if (interval == 0) interval = 1;
        if (counter % interval == 0) {
            rate -= rate / rateDecrement;
            radius -= radius / radiusDecrement;
            size = radius >> radiusShift;
            if (size <= 1) size = 0;
            reweigh(rate, size);
        }
    }
}

void NeuQuant::learn() {
    runTrainingSchedule(
        [this](int32_t s0, int32_t s1, int32_t s2, int32_t rate, int32_t size) {
            const int32_t chosen = contest(s0, s1, s2);
            altersingle(rate, chosen, s0, s1, s2);
            if (size != 0) alterneigh(size, chosen, s0, s1, s2);
        },
        [this](int32_t rate, int32_t size) { computeNeighborWeights(rate, size); });
}

// Finds the nearest neuron by plain distance (its frequency and bias are
// rewarded) and, by distance less bias, the neuron that moves.
int32_t NeuQuant::contest(int32_t s0, int32_t s1, int32_t s2) {
    int32_t bestDistance = 2147483647;
    int32_t bestBiasedDistance = 2147483647;
    int32_t nearest = -1;
    int32_t chosen = -1;
    for (int32_t i = 0; i < 256; ++i) {
        const int32_t* neuron = neurons[i];
        const int32_t distance = absolute(neuron[0] - s0) + absolute(neuron[1] - s1) + absolute(neuron[2] - s2);
        if (distance < bestDistance) {
            bestDistance = distance;
            nearest = i;
        }
        const int32_t biasedDistance = distance - (biases[i] >> (freqShift - colorShift));
        if (biasedDistance < bestBiasedDistance) {
            bestBiasedDistance = biasedDistance;
            chosen = i;
        }
        const int32_t decay = frequencies[i] >> freqDecayShift;
        frequencies[i] -= decay;
        biases[i] += decay << biasGainShift;
    }
    frequencies[nearest] += winnerFreqGain;
    biases[nearest] -= winnerBiasPenalty;
    return chosen;
}

void NeuQuant::altersingle(int32_t rate, int32_t position, int32_t s0, int32_t s1, int32_t s2) {
    int32_t* neuron = neurons[position];
    neuron[0] -= ((neuron[0] - s0) * rate) / initialRate;
    neuron[1] -= ((neuron[1] - s1) * rate) / initialRate;
    neuron[2] -= ((neuron[2] - s2) * rate) / initialRate;
}

void NeuQuant::alterneigh(int32_t size, int32_t position, int32_t s0, int32_t s1, int32_t s2) {
    int32_t lower = position - size;
    if (lower < -1) lower = -1;
    int32_t upper = position + size;
    if (upper > 256) upper = 256;

    int32_t up = position + 1;
    int32_t down = position - 1;
    int32_t k = 0;
    while (up < upper || down > lower) {
        const int32_t weight = neighborWeights[++k];
        if (up < upper) {
            int32_t* neuron = neurons[up++];
            neuron[0] -= ((neuron[0] - s0) * weight) / rateWeightUnit;
            neuron[1] -= ((neuron[1] - s1) * weight) / rateWeightUnit;
            neuron[2] -= ((neuron[2] - s2) * weight) / rateWeightUnit;
        }
        if (down > lower) {
            int32_t* neuron = neurons[down--];
            neuron[0] -= ((neuron[0] - s0) * weight) / rateWeightUnit;
            neuron[1] -= ((neuron[1] - s1) * weight) / rateWeightUnit;
            neuron[2] -= ((neuron[2] - s2) * weight) / rateWeightUnit;
        }
    }
}

void NeuQuant::unbiasnet() {
    for (int32_t i = 0; i < 256; ++i) {
        neurons[i][0] >>= colorShift;
        neurons[i][1] >>= colorShift;
        neurons[i][2] >>= colorShift;
        neurons[i][3] = i;
    }
}

// Selection sort on green; searchStart[g] becomes the middle of the run of
// neurons holding g, or the start of the next larger green present.
void NeuQuant::inxbuild() {
    int32_t previousValue = 0;
    int32_t runStart = 0;
    for (int32_t i = 0; i < 256; ++i) {
        int32_t smallest = i;
        for (int32_t j = i + 1; j < 256; ++j) {
            if (neurons[j][1] < neurons[smallest][1]) smallest = j;
        }
        if (smallest != i) {
            for (int32_t c = 0; c < 4; ++c) {
                const int32_t held = neurons[i][c];
                neurons[i][c] = neurons[smallest][c];
                neurons[smallest][c] = held;
            }
        }
        const int32_t value = neurons[i][1];
        if (value != previousValue) {
            searchStart[previousValue] = (runStart + i) >> 1;
            for (int32_t w = previousValue + 1; w < value; ++w) searchStart[w] = i;
            previousValue = value;
            runStart = i;
        }
    }
    searchStart[previousValue] = (runStart + lastNeuron) >> 1;
    for (int32_t w = previousValue + 1; w < 256; ++w) searchStart[w] = lastNeuron;
}

uint8_t* NeuQuant::colorMap() const {
    auto* table = static_cast<uint8_t*>(std::malloc(768));
    if (!table) return nullptr;
    int32_t positionOfIndex[256];
    for (int32_t i = 0; i < 256; ++i) positionOfIndex[neurons[i][3]] = i;
    for (int32_t k = 0; k < 256; ++k) {
        const int32_t* neuron = neurons[positionOfIndex[k]];
        table[3 * k] = static_cast<uint8_t>(neuron[0] & 0xFF);
        table[3 * k + 1] = static_cast<uint8_t>(neuron[1] & 0xFF);
        table[3 * k + 2] = static_cast<uint8_t>(neuron[2] & 0xFF);
    }
    return table;
}

// Walks out from searchStart[green] in both directions, upward first, and
// ends each walk once the green difference alone reaches the best distance.
int32_t NeuQuant::map(int32_t c0, int32_t c1, int32_t c2) const {
    int32_t bestDistance = 1000;
    int32_t best = -1;
    int32_t up = searchStart[c1];
    int32_t down = up - 1;
    while (up <= lastNeuron || down >= 0) {
        if (up <= lastNeuron) {
            const int32_t* neuron = neurons[up];
            int32_t distance = neuron[1] - c1;
            if (distance >= bestDistance) {
                up = lastNeuron + 1;
            } else {
                ++up;
                distance = absolute(distance) + absolute(neuron[0] - c0);
                if (distance < bestDistance) {
                    distance += absolute(neuron[2] - c2);
                    if (distance < bestDistance) {
                        bestDistance = distance;
                        best = neuron[3];
                    }
                }
            }
        }
        if (down >= 0) {
            const int32_t* neuron = neurons[down];
            int32_t distance = c1 - neuron[1];
            if (distance >= bestDistance) {
                down = -1;
            } else {
                --down;
                distance = absolute(distance) + absolute(neuron[0] - c0);
                if (distance < bestDistance) {
                    distance += absolute(neuron[2] - c2);
                    if (distance < bestDistance) {
                        bestDistance = distance;
                        best = neuron[3];
                    }
                }
            }
        }
    }
    return best;
}

namespace {

// Where the kernels' 16-bit lanes hold every value training can reach:
// components 0..4080, so distances 0..12240, and bias >> 12 (and so the
// biased distance) within 16 bits. A bias stays balance - (frequency << 10)
// (see TrainingNetwork) and a frequency below 2^16 never passes 2^16 + 2^10,
// so the bias ranges from the balance down to the balance less the larger
// of the two frequencies << 10.
bool withinKernelRange(const int32_t (&neurons)[256][4], const int32_t (&biases)[256],
                       const int32_t (&frequencies)[256]) {
    constexpr int32_t largestComponent = 255 << NeuQuant::colorShift;
    constexpr int64_t frequencyCeiling = (1 << 16) + (1 << 10);
    constexpr int32_t biasTermShift = NeuQuant::freqShift - NeuQuant::colorShift;
    for (int32_t i = 0; i < 256; ++i) {
        for (int32_t c = 0; c < 3; ++c) {
            if (neurons[i][c] < 0 || neurons[i][c] > largestComponent) return false;
        }
        const int64_t frequency = frequencies[i];
        if (frequency < 0 || frequency > 1 << 17) return false;
        const int64_t balance = biases[i] + (frequency << NeuQuant::biasGainShift);
        const int64_t lowestBias =
            balance - ((frequency > frequencyCeiling ? frequency : frequencyCeiling) << NeuQuant::biasGainShift);
        if ((balance >> biasTermShift) > 32767 || (lowestBias >> biasTermShift) < 3 * largestComponent - 32767) {
            return false;
        }
    }
    return true;
}

}  // namespace

// The schedule of learn(); each sample takes one contest and one move of
// the whole neighbourhood, the chosen neuron included with the rate as its
// weight (rate x 256 / 2^18 moves it exactly as rate / 1024 does, and the
// products stay below 2^31).
void NeuQuant::learnWith(const QuantizerKernels& kernels) {
    if (!withinKernelRange(neurons, biases, frequencies)) {
        learn();
        return;
    }
    TrainingNetwork network;
    for (int32_t i = 0; i < 256; ++i) {
        network.c0[i] = static_cast<int16_t>(neurons[i][0]);
        network.c1[i] = static_cast<int16_t>(neurons[i][1]);
        network.c2[i] = static_cast<int16_t>(neurons[i][2]);
        network.frequencies[i] = frequencies[i];
        network.balance[i] = biases[i] + (frequencies[i] << biasGainShift);
    }

    int32_t weightsByOffset[kWeightSpan];
    int32_t reach = 0;
    runTrainingSchedule(
        [&](int32_t s0, int32_t s1, int32_t s2, int32_t, int32_t) {
            const int32_t chosen = kernels.contest(network, s0, s1, s2);
            kernels.moveNeighbourhood(network, chosen, reach, weightsByOffset, s0, s1, s2);
        },
        [&](int32_t rate, int32_t size) {
            computeNeighborWeights(rate, size);
            setNeighbourhoodWeights(rate, size, neighborWeights, weightsByOffset, reach);
        });

    for (int32_t i = 0; i < 256; ++i) {
        neurons[i][0] = network.c0[i];
        neurons[i][1] = network.c1[i];
        neurons[i][2] = network.c2[i];
        frequencies[i] = network.frequencies[i];
        biases[i] = network.balance[i] - (network.frequencies[i] << biasGainShift);
    }
}

void NeuQuant::mapEach(const uint8_t* rgb, size_t count, uint8_t* indices) const {
    for (size_t i = 0; i < count; ++i, rgb += 3) indices[i] = static_cast<uint8_t>(map(rgb[0], rgb[1], rgb[2]));
}

void NeuQuant::mapPixels(const uint8_t* rgb, size_t count, uint8_t* indices) const {
    const QuantizerKernels* kernels = activeQuantizerKernels();
    if (kernels) {
        mapPixelsWith(*kernels, rgb, count, indices);
        return;
    }
    mapEach(rgb, count, indices);
}

void NeuQuant::mapPixelsWith(const QuantizerKernels& kernels, const uint8_t* rgb, size_t count,
                             uint8_t* indices) const {
    // The kernels hold entries as bytes; training never leaves others.
    bool bytesOnly = true;
    for (const int32_t* neuron : neurons) {
        for (int32_t c = 0; c < 3; ++c) bytesOnly = bytesOnly && neuron[c] >= 0 && neuron[c] <= 255;
    }
    auto* cache = bytesOnly ? new (std::nothrow) ColourCache : nullptr;
    if (!cache) {
        mapEach(rgb, count, indices);
        return;
    }
    LookupPalette palette;
    buildLookupPalette(neurons, searchStart, palette);
    prepareColourCache(*cache, palette, kernels.lookup);
    kernels.mapPixels(palette, *cache, rgb, count, indices);
    delete cache;
}
