#pragma once

// The quantiser's hot loops as kernels on flat arrays, so that one kernel
// handles many neurons or palette entries per instruction. Every kernel
// gives exactly the result of NeuQuant's member functions, the plain
// reference; the scalar set runs on any CPU, the others on x86 CPUs with
// SSE4.1 or AVX2.

#include <cstddef>
#include <cstdint>

// The build compiles the SSE4.1 and AVX2 sets (FLICKERLOOM_SIMD_KERNELS)
// only for x86 with a compiler that has the CPU feature builtins.
#if defined(FLICKERLOOM_SIMD_KERNELS) && (defined(__x86_64__) || defined(__i386__)) && \
    (defined(__GNUC__) || defined(__clang__))
#define FLICKERLOOM_X86_KERNELS 1
#else
#define FLICKERLOOM_X86_KERNELS 0
#endif

// The training network, one array per component, plus the training state.
// Components hold byte values x 16 (0..4080), as in NeuQuant::neurons,
// which 16-bit lanes hold. A neuron's bias and frequency move in step: a
// decay of d takes d from the frequency and adds d << 10 to the bias, a win
// adds 64 and takes 64 << 10. So bias + (frequency << 10) stays as it was
// when training began (`balance`), and the kernels keep the frequency
// alone: bias = balance - (frequency << 10).
struct TrainingNetwork {
    alignas(32) int16_t c0[256];
    alignas(32) int16_t c1[256];
    alignas(32) int16_t c2[256];
    alignas(32) int32_t frequencies[256];
    alignas(32) int32_t balance[256];
};

// Weights by offset from the moved neuron: weights[kWeightCentre + d] for
// offsets d of -kWeightCentre..kWeightSpan - kWeightCentre - 1. The span
// covers the largest neighbourhood (31 neurons either side) rounded out to
// whole vectors of 8, so that vector kernels need no edge cases.
constexpr int32_t kWeightCentre = 40;
constexpr int32_t kWeightSpan = 80;

// The trained, sorted palette (NeuQuant::neurons after inxbuild) as 16-bit
// arrays by sorted position, with kLookupPad entries on either side whose
// components are so far from every byte value that they never win. Vector
// lookups measure the kLookupNear positions either side of the start
// unconditionally, so the padding is as wide.
constexpr int32_t kLookupNear = 32;
constexpr int32_t kLookupPad = kLookupNear;
constexpr int16_t kLookupFar = 2000;
struct LookupPalette {
    alignas(32) int16_t c0[kLookupPad + 256 + kLookupPad];
    alignas(32) int16_t c1[kLookupPad + 256 + kLookupPad];
    alignas(32) int16_t c2[kLookupPad + 256 + kLookupPad];
    // The same components as bytes, for 8-bit lanes; there the padding
    // cannot be far, so `outside` (0xFF on the padding, 0 elsewhere) is
    // or-ed into each distance instead.
    alignas(32) uint8_t bytes0[kLookupPad + 256 + kLookupPad];
    alignas(32) uint8_t bytes1[kLookupPad + 256 + kLookupPad];
    alignas(32) uint8_t bytes2[kLookupPad + 256 + kLookupPad];
    alignas(32) uint8_t outside[kLookupPad + 256 + kLookupPad];
    uint8_t paletteIndex[256];  // integer 3 of the neuron at each sorted position
    int32_t searchStart[256];
    // By green, for the vector lookups, which measure the kLookupNear
    // positions either side of the start in byte lanes and take the greens
    // from the start on as at least the colour's, those below as at most.
    // That holds where nearGreensOrdered: for every green but those above
    // the greatest, whose start is the last position.
    bool nearGreensOrdered[256];
    // The near positions rank by key, distance << 8 | walk rank; a least key
    // below this limit is the answer, since the green difference alone takes
    // every position beyond them at least as far away. A least distance of
    // 255 is never below it, as byte lanes saturate there, nor is any key
    // where the greens are not ordered.
    uint16_t nearKeyLimit[256];
};

// Colours already looked up in one frame: map() is a pure function of the
// colour once the palette is built, so a hit is exact. Direct-mapped on a
// hash of the colour; each slot holds colour << 8 | index.
struct ColourCache {
    static constexpr int32_t slotBits = 15;
    uint32_t slots[1u << slotBits];
};

struct QuantizerKernels {
    const char* name;
    // NeuQuant::contest: returns the chosen position and applies every
    // frequency (and so bias) update.
    int32_t (*contest)(TrainingNetwork& network, int32_t s0, int32_t s1, int32_t s2);
    // NeuQuant::altersingle and alterneigh in one: every neuron p with
    // |p - position| < reach, within 0..255, moves toward the sample by
    // ((c - s) x weights[kWeightCentre + p - position]) / 2^18.
    void (*moveNeighbourhood)(TrainingNetwork& network, int32_t position, int32_t reach, const int32_t* weights,
                              int32_t s0, int32_t s1, int32_t s2);
    // NeuQuant::map of one colour.
    uint8_t (*lookup)(const LookupPalette& palette, int32_t c0, int32_t c1, int32_t c2);
    // NeuQuant::map of `count` RGB triples, through `cache`, which the
    // caller has prepared with prepareColourCache for this palette.
    void (*mapPixels)(const LookupPalette& palette, ColourCache& cache, const uint8_t* rgb, size_t count,
                      uint8_t* indices);
};

// The weights for moveNeighbourhood from NeuQuant's neighborWeights for a
// rate and neighbourhood size (as computeNeighborWeights left them): the
// rate x 256 at the centre, so that the chosen neuron moves as altersingle
// moves it, and the neighbours' weights on either side. `reach` becomes the
// size, or 1 when only the chosen neuron moves.
void setNeighbourhoodWeights(int32_t rate, int32_t size, const int32_t (&neighborWeights)[32],
                             int32_t (&weightsByOffset)[kWeightSpan], int32_t& reach);

// The lookup palette of a network sorted by inxbuild.
void buildLookupPalette(const int32_t (&neurons)[256][4], const int32_t (&searchStart)[256], LookupPalette& palette);

// Empties the cache: afterwards a slot matches only a colour that was
// stored in it.
void prepareColourCache(ColourCache& cache, const LookupPalette& palette,
                        uint8_t (*lookup)(const LookupPalette&, int32_t, int32_t, int32_t));

// The kernel sets this build holds. Those for an instruction set may be
// called only where the CPU has it (Dispatch.h picks them).
const QuantizerKernels& scalarQuantizerKernels();
#if FLICKERLOOM_X86_KERNELS
const QuantizerKernels& sse41QuantizerKernels();
const QuantizerKernels& avx2QuantizerKernels();
#endif
