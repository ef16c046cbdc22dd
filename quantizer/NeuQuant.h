#pragma once

// NeuQuant: reduces one image to 256 colours with a one-dimensional
// self-organising network of 256 neurons, in integer fixed point.
//
// Construct on an RGB buffer (whole triples), call process() once to train
// and get the colour table, then map() any colour to its palette index.
// The pixel buffer stays the caller's and is read only by process().

#include <cstddef>
#include <cstdint>

struct QuantizerKernels;

class NeuQuant {
public:
    static constexpr int32_t stepPrimeA = 499;
    static constexpr int32_t stepPrimeB = 491;
    static constexpr int32_t stepPrimeC = 487;
    static constexpr int32_t stepPrimeD = 503;
    static constexpr int32_t smallImageBytes = 3 * stepPrimeD;
    static constexpr int32_t lastNeuron = 255;
    static constexpr int32_t colorShift = 4;
    static constexpr int32_t cycleCount = 100;
    static constexpr int32_t freqShift = 16;
    static constexpr int32_t freqUnit = 1 << freqShift;
    static constexpr int32_t biasGainShift = 10;
    static constexpr int32_t freqDecayShift = 10;
    static constexpr int32_t winnerFreqGain = freqUnit >> freqDecayShift;
    static constexpr int32_t winnerBiasPenalty = freqUnit << (biasGainShift - freqDecayShift);
    static constexpr int32_t radiusShift = 6;
    static constexpr int32_t radiusUnit = 1 << radiusShift;
    static constexpr int32_t initialRadius = radiusUnit << 5;
    static constexpr int32_t radiusDecrement = 30;
    static constexpr int32_t rateShift = 10;
    static constexpr int32_t initialRate = 1 << rateShift;
    static constexpr int32_t weightShift = 8;
    static constexpr int32_t weightUnit = 1 << weightShift;
    static constexpr int32_t rateWeightShift = rateShift + weightShift;
    static constexpr int32_t rateWeightUnit = 1 << rateWeightShift;

    // `pixels` must hold `byteCount` readable bytes until process() returns;
    // `sampleFactor` must be 1 or more.
    NeuQuant(const uint8_t* pixels, uint64_t byteCount, int32_t sampleFactor);

    // Trains, then returns a new 768-byte colour table (malloc; the caller
    // frees it), or null when it cannot be allocated. Call once. Trains
    // with the CPU's kernels unless the plain path is forced.
    uint8_t* process();

    // learn(), on a copy of the network laid out for the kernels; the same
    // neurons, biases, frequencies and weights result. Takes learn() itself
    // for a network whose values the kernels' 16-bit lanes cannot hold
    // (never one that the constructor set up).
    void learnWith(const QuantizerKernels& kernels);

    void learn();
    int32_t contest(int32_t s0, int32_t s1, int32_t s2);
    void altersingle(int32_t rate, int32_t position, int32_t s0, int32_t s1, int32_t s2);
    void alterneigh(int32_t size, int32_t position, int32_t s0, int32_t s1, int32_t s2);

    void unbiasnet();
    void inxbuild();
    uint8_t* colorMap() const;
    // Index of the table entry with the least sum of absolute differences
    // to the colour; each component 0..255. Valid only after process().
    int32_t map(int32_t c0, int32_t c1, int32_t c2) const;
    // map() of `count` RGB triples into `indices`, with the CPU's kernels
    // unless the plain path is forced. Valid only after process().
    void mapPixels(const uint8_t* rgb, size_t count, uint8_t* indices) const;
    void mapPixelsWith(const QuantizerKernels& kernels, const uint8_t* rgb, size_t count, uint8_t* indices) const;

private:
    friend struct NeuQuantProbe;

    void computeNeighborWeights(int32_t rate, int32_t size);
    template <typename Train, typename Reweigh>
    void runTrainingSchedule(Train train, Reweigh reweigh);
    void mapEach(const uint8_t* rgb, size_t count, uint8_t* indices) const;

    int32_t rateDecrement = 0;
    const uint8_t* pixels;
    uint64_t byteCount;
    int32_t sampleFactor;
    int32_t neurons[256][4];
    int32_t searchStart[256];
    int32_t biases[256];
    int32_t frequencies[256];
    int32_t neighborWeights[32];
};
