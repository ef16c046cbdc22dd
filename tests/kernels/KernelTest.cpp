// Every kernel against its plain reference, and whole frames through the
// dispatched kernels against the plain path, on many inputs: random and
// trained networks, edge values 0 and 255, ties, odd sizes.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "GifDecode.h"
#include "KernelDiff.h"
#include "SyntheticImages.h"

namespace {

using kerneldiff::NetworkState;
using kerneldiff::Probe;
using kerneldiff::Sample;
using synthetic::Picture;

// Components run on the biased scale, sixteen steps to a byte value, so this is 255 x 16 = 4080.
// Other places here shift by a literal 4, so a change of colorShift must reach them too.
constexpr int32_t kLargest = 255 << NeuQuant::colorShift;

const Picture kPictures[] = {Picture::Photo, Picture::Gradient, Picture::Noise, Picture::SingleColour,
                             Picture::FewColours};

// Random draws every component from the whole range, Edges takes just 0 or kLargest, Repeated
// makes 16 neurons that recur 16 times, and Identical copies neuron 0 throughout. The last two put
// many neurons at equal distance from a sample, so a kernel that breaks ties in another order than
// the reference shows up.
enum class Layout { Random, Edges, Repeated, Identical };

const char* layoutName(Layout layout) {
    switch (layout) {
        case Layout::Random:
            return "random";
        case Layout::Edges:
            return "edges";
        case Layout::Repeated:
            return "repeated";
        case Layout::Identical:
            return "identical";
    }
    return "?";
}

// Both layouts take one draw per component, so the generator advances equally for either. The + 1
// makes 4080 itself reachable, since below() excludes its bound.
int32_t randomComponent(synthetic::Random& random, Layout layout) {
    return layout == Layout::Edges ? (random.below(2) ? kLargest : 0)
                                   : static_cast<int32_t>(random.below(kLargest + 1));
}

// Neurons laid out as named; frequencies anywhere training takes them, and
// biases in step with them (bias + frequency x 1024 fixed per neuron, as
// training keeps it).
NetworkState randomState(Layout layout, uint64_t seed) {
    synthetic::Random random(seed);
    NetworkState state;
    for (int i = 0; i < 256; ++i) {
        // The source never exceeds i, so a copied neuron is already filled: with Repeated, neuron
        // 37 copies neuron 5, and neurons 0 to 15 are their own source and get drawn.
        const int source = layout == Layout::Repeated ? i % 16 : layout == Layout::Identical ? 0 : i;
        for (int c = 0; c < 3; ++c) {
            state.neurons[i][c] = source == i ? randomComponent(random, layout) : state.neurons[source][c];
        }
        state.frequencies[i] = static_cast<int32_t>(random.below(70000));
        // The balance lies in [-1048576, 1048575] and stands for the fixed sum of bias and scaled
        // frequency. A frequency of 256 with balance 0 gives a bias of -262144. The lowest
        // possible bias, -1048576 - 69999 x 1024 = -72727552, still fits in 32 bits.
        const int32_t balance = static_cast<int32_t>(random.below(1 << 21)) - (1 << 20);
        state.biases[i] = balance - state.frequencies[i] * 1024;
    }
    return state;
}

// Edge values, colours that neurons hold exactly (distance 0), and random.
std::vector<Sample> samplesFor(const NetworkState& state, uint64_t seed, size_t count) {
    synthetic::Random random(seed);
    // The four corner samples come first and are kept even if count is below four, since the loop
    // only adds.
    std::vector<Sample> samples = {
        {0, 0, 0}, {kLargest, kLargest, kLargest}, {0, kLargest, 0}, {kLargest, 0, kLargest}};
    while (samples.size() < count) {
        if (random.below(3) == 0) {
            const int i = static_cast<int>(random.below(256));
            // A third of the draws, on average, copy a neuron. In a Repeated network at least 16
            // neurons then tie at distance 0, and in an Identical one all 256 do.
            samples.push_back({state.neurons[i][0], state.neurons[i][1], state.neurons[i][2]});
        } else {
            // Byte values shifted by 4 give multiples of 16 from 0 to 4080, the scale of the
            // neurons. Braces evaluate their items from left to right, so the three draws fall in
            // the same order with every compiler.
            samples.push_back({static_cast<int32_t>(random.byte()) << 4, static_cast<int32_t>(random.byte()) << 4,
                               static_cast<int32_t>(random.byte()) << 4});
        }
    }
    return samples;
}

TEST(ContestKernels, MatchContestSampleBySample) {
    for (Layout layout : {Layout::Random, Layout::Edges, Layout::Repeated, Layout::Identical}) {
        for (uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(layoutName(layout)) + " network, seed " + std::to_string(seed));
            // One seed makes both the network and its samples, so the seed and layout in the trace
            // are enough to reproduce a failure.
            const NetworkState state = randomState(layout, seed);
            EXPECT_EQ(kerneldiff::diffContest(state, samplesFor(state, seed, 400)), "");
        }
    }
    SCOPED_TRACE("untrained network");
    const NetworkState fresh = kerneldiff::freshState();
    EXPECT_EQ(kerneldiff::diffContest(fresh, samplesFor(fresh, 9, 400)), "");
}

TEST(MoveKernels, MatchAltersingleAndAlterneigh) {
    const NetworkState state = randomState(Layout::Random, 21);
    // The two extremes pull components as far as they can go down and up. The third sample lies
    // between, with values that are not multiples of 16, so rounding in the move is exercised too.
    const Sample samples[] = {{0, 0, 0}, {kLargest, kLargest, kLargest}, {1234, 77, 4000}};
    for (int32_t rate : {1024, 999, 37, 1}) {
        // The quantiser holds 32 neighbour weights, so 32 is the widest neighbourhood tried, and 0
        // the narrowest.
        for (int32_t size = 0; size <= 32; ++size) {
            // Positions crowd both ends of the network, where a neighbourhood is cut short. At
            // size 32, for instance, position 223 can still reach up to 255 while 248 has just
            // seven neurons above it. Positions 7, 8, 31 and 32 lie around multiples of eight.
            for (int32_t position : {0, 1, 5, 7, 8, 31, 32, 100, 223, 248, 250, 254, 255}) {
                for (const Sample& sample : samples) {
                    SCOPED_TRACE("rate " + std::to_string(rate) + ", size " + std::to_string(size) + ", at " +
                                 std::to_string(position));
                    // ASSERT stops at the first mismatch. The loops make 4 x 33 x 13 x 3 = 5148
                    // combinations, and one broken kernel could otherwise report thousands of
                    // times.
                    ASSERT_EQ(kerneldiff::diffMove(state, rate, size, position, sample), "");
                }
            }
        }
    }
}

struct PictureCase {
    Picture picture;
    int width;
    int height;

    // Gives the trace a label such as "photo 160x90".
    std::string name() const {
        return std::string(synthetic::pictureName(picture)) + " " + std::to_string(width) + "x" +
               std::to_string(height);
    }
};

// Sizes below the small-image limit (1509 bytes), at it, a pixel count
// that is a multiple of 499 (another sampling step) and larger frames.
const PictureCase kTrainingCases[] = {
    {Picture::Photo, 1, 1},    {Picture::Noise, 7, 5},          {Picture::Gradient, 503, 1},
    {Picture::Photo, 499, 2},  {Picture::Photo, 160, 90},       {Picture::Gradient, 97, 61},
    {Picture::Noise, 120, 80}, {Picture::SingleColour, 64, 48}, {Picture::FewColours, 99, 77},
};

TEST(TrainingKernels, MatchLearnAtEveryQuality) {
    for (const PictureCase& c : kTrainingCases) {
        // The picture is made once per case with a fixed seed, so the three qualities train on
        // identical bytes and differ in nothing but the sampling.
        const std::vector<uint8_t> rgb = synthetic::rgbFromHost(synthetic::hostFrame(c.picture, c.width, c.height, 5));
        for (int32_t quality : {1, 10, 30}) {
            SCOPED_TRACE(c.name() + " quality " + std::to_string(quality));
            EXPECT_EQ(kerneldiff::diffTraining(rgb, quality), "");
        }
    }
}

TEST(TrainingKernels, MatchLearnFromAnyStartingNetwork) {
    const std::vector<uint8_t> rgb = synthetic::rgbFromHost(synthetic::hostFrame(Picture::Photo, 60, 40, 8));
    // Within the kernels' range, and beyond it, where learnWith takes learn().
    NetworkState inRange = randomState(Layout::Random, 31);
    // Each of the two variants is a copy with a single value changed, so a failure points at that
    // one value. The bias 1 << 29 = 536870912 is far above the 1048575 that randomState can reach.
    NetworkState hugeBias = inRange;
    hugeBias.biases[17] = 1 << 29;
    NetworkState offGrid = inRange;
    offGrid.neurons[200][1] = kLargest + 1;
    // The loop goes over addresses so that the trace below can tell the three networks apart by
    // identity. They must outlive the loop, and diffTraining is handed the same pointer.
    for (const NetworkState* start : {&inRange, &hugeBias, &offGrid}) {
        SCOPED_TRACE(start == &inRange ? "in range" : start == &hugeBias ? "huge bias" : "component above 4080");
        EXPECT_EQ(kerneldiff::diffTraining(rgb, 1, start), "");
    }
}

// A lattice with the edge values, random colours and the picture's own.
std::vector<uint8_t> coloursToLookUp(const std::vector<uint8_t>& rgb, uint64_t seed) {
    std::vector<uint8_t> colours;
    // As 255 = 15 x 17, each channel takes 16 values with both 0 and 255 among them, which makes
    // 16 x 16 x 16 = 4096 colours.
    for (int r = 0; r <= 255; r += 17) {
        for (int g = 0; g <= 255; g += 17) {
            for (int b = 0; b <= 255; b += 17) colours.insert(colours.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
        }
    }
    synthetic::Random random(seed);
    // Adds 4000 colours, three bytes each. With an empty rgb the result is therefore 4096 + 4000 =
    // 8096 colours, never an empty list.
    for (int i = 0; i < 3 * 4000; ++i) colours.push_back(random.byte());
    colours.insert(colours.end(), rgb.begin(), rgb.end());
    return colours;
}

// Call this after learn() or load() and before a lookup. The order inside matters: unbiasnet()
// brings components from the 4080 scale down to bytes, and inxbuild() then sorts the entries by
// green and builds the index that searches start from.
void sortForLookups(NeuQuant& quantizer) {
    quantizer.unbiasnet();
    quantizer.inxbuild();
}

TEST(LookupKernels, MatchMapOnTrainedNetworks) {
    for (Picture picture : kPictures) {
        for (int32_t quality : {1, 10}) {
            SCOPED_TRACE(std::string(synthetic::pictureName(picture)) + " quality " + std::to_string(quality));
            const std::vector<uint8_t> rgb = synthetic::rgbFromHost(synthetic::hostFrame(picture, 96, 64, 3));
            // The quantiser is given a raw pointer into rgb, which is declared first and so
            // outlives it.
            NeuQuant quantizer(rgb.data(), rgb.size(), quality);
            quantizer.learn();
            sortForLookups(quantizer);
            // Looking up the training picture's own colours as well covers the lookups a real
            // frame makes, where an entry tends to be close.
            EXPECT_EQ(kerneldiff::diffLookup(quantizer, coloursToLookUp(rgb, 4)), "");
        }
    }
}

// Networks no photograph trains: the grey ramp, runs of equal greens, many
// equal entries (ties), greens only at 0 and 255, and random entries.
TEST(LookupKernels, MatchMapOnUnusualNetworks) {
    struct Case {
        const char* name;
        NetworkState state;
    };
    NetworkState onlyExtremeGreens = randomState(Layout::Random, 41);
    // Of the 256 neurons, 86 get green 255 and 170 get green 0, so each lookup starts at the edge
    // of a long run of equal greens.
    for (int i = 0; i < 256; ++i) onlyExtremeGreens.neurons[i][1] = i % 3 == 0 ? kLargest : 0;
    NetworkState oneGreen = randomState(Layout::Random, 42);
    // With one green for all, the sort key separates nothing: green adds the same amount to every
    // distance, and red and blue alone decide.
    for (int i = 0; i < 256; ++i) oneGreen.neurons[i][1] = 100 << 4;
    // Black's nearest entries lie 255 away, past what byte lanes hold, and
    // the 32 nearer its start 510.
    NetworkState saturating = randomState(Layout::Random, 48);
    for (int i = 0; i < 256; ++i) {
        // Sorting by green puts the 32 magenta entries at positions 0 to 31. Black is 255 + 0 +
        // 255 = 510 from those and 0 + 255 + 0 = 255 from the other 224. A byte sum that stops at
        // 255 would make the two equal, although the second kind is nearer.
        const bool magenta = i < 32;
        saturating.neurons[i][0] = magenta ? kLargest : 0;
        saturating.neurons[i][1] = magenta ? 0 : kLargest;
        saturating.neurons[i][2] = magenta ? kLargest : 0;
    }
    const Case cases[] = {
        {"untrained", kerneldiff::freshState()},
        {"random", randomState(Layout::Random, 43)},
        {"edges", randomState(Layout::Edges, 44)},
        {"16 colours repeated", randomState(Layout::Repeated, 45)},
        {"one colour", randomState(Layout::Identical, 46)},
        {"greens 0 and 255 only", onlyExtremeGreens},
        {"one green", oneGreen},
        {"distances past 255", saturating},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // No picture is needed, since learn() is not called and the network comes from load().
        NeuQuant quantizer(nullptr, 0, 1);
        kerneldiff::load(quantizer, c.state);
        sortForLookups(quantizer);
        EXPECT_EQ(kerneldiff::diffLookup(quantizer, coloursToLookUp({}, 47)), "");
    }
}

// Entries a hand-set network holds beyond byte values go to map() itself.
TEST(LookupKernels, MapPixelsMatchesMapBeyondByteEntries) {
    NeuQuant quantizer(nullptr, 0, 1);
    kerneldiff::load(quantizer, randomState(Layout::Random, 49));
    sortForLookups(quantizer);
    // These writes must follow the sort, so that 10 and 200 are sorted positions and the values
    // are on the byte scale. They change red and blue but not green, which leaves the order and
    // the search index valid.
    Probe::neurons(quantizer)[10][0] = 300;
    Probe::neurons(quantizer)[200][2] = -40;
    const std::vector<uint8_t> colours = coloursToLookUp({}, 50);
    const size_t count = colours.size() / 3;
    for (const QuantizerKernels* kernels : kerneldiff::kernelSets()) {
        SCOPED_TRACE(kernels->name);
        std::vector<uint8_t> have(count);
        quantizer.mapPixelsWith(*kernels, colours.data(), count, have.data());
        for (size_t i = 0; i < count; ++i) {
            // The expected value comes from map() on the same quantiser, one pixel at a time, so
            // the hand-set entries are identical on both sides.
            ASSERT_EQ(have[i], quantizer.map(colours[3 * i], colours[3 * i + 1], colours[3 * i + 2])) << "colour " << i;
        }
    }
}

// Greens that are the positions 0..255, so that the colour (128, 128, 128)
// starts at 128 and the near positions (32 either side) end 32 greens
// away; every entry is 60 off in red besides, so none of them settles the
// colour, except as planted: at `red` with the colour's blue. The walk
// ranks start + k at 2k and start - 1 - k at 2k + 1.
TEST(LookupKernels, MatchMapBeyondTheNearPositions) {
    // Both numbers are on the byte scale; red is shifted onto the neuron scale when it is planted.
    struct Plant {
        int32_t position;
        int32_t red;
    };
    struct Case {
        const char* name;
        std::vector<Plant> plants;
    };
    // For (128, 128, 128) the start is 60 away. A plant at 168 is 40 away in green, or 41 with red
    // 129. In the fifth case 168 and 88 tie at 40: 168 has k = 40 and rank 80, while 88 has k = 39
    // and rank 79, so below wins. In the sixth, 168 and 87 tie at 41 with ranks 80 and 81, so
    // above wins.
    const Case cases[] = {
        {"the start stays nearest", {}},
        {"one beyond as near as the start", {{188, 128}}},
        {"a nearer one beyond, above", {{168, 128}}},
        {"a nearer one beyond, below", {{87, 128}}},
        {"as near above as below, below ranks first", {{168, 128}, {88, 128}}},
        {"as near above as below, above ranks first", {{168, 129}, {87, 128}}},
        {"two as near above, the nearer one ranks first", {{169, 128}, {168, 129}}},
        {"two as near below, the nearer one ranks first", {{86, 128}, {87, 129}}},
    };
    // The first colour is the one the cases are worked out for. The next four shift it slightly:
    // blue by one, red by one, green by eight, which moves the start to 120, and red and blue
    // together.
    std::vector<uint8_t> colours = {128, 128, 128, 128, 128, 129, 127, 128, 128, 128, 120, 128, 140, 128, 100};
    const std::vector<uint8_t> more = coloursToLookUp({}, 52);
    colours.insert(colours.end(), more.begin(), more.end());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NetworkState state = randomState(Layout::Random, 53);
        for (int i = 0; i < 256; ++i) {
            state.neurons[i][0] = 188 << 4;
            // Green equals the index, so sorting leaves neuron i at position i. That is why a
            // plant can be addressed by its position before the network is sorted, and why
            // changing red does not move it.
            state.neurons[i][1] = i << 4;
            state.neurons[i][2] = 128 << 4;
        }
        for (const Plant& plant : c.plants) state.neurons[plant.position][0] = plant.red << 4;
        NeuQuant quantizer(nullptr, 0, 1);
        kerneldiff::load(quantizer, state);
        sortForLookups(quantizer);
        EXPECT_EQ(kerneldiff::diffLookup(quantizer, colours), "");
    }
}

// The cache is probed a batch of 256 pixels at a time and the misses looked
// up after, so frames end at and between batch and vector ends, runs of a
// colour straddle them, and colours that share a cache slot evict each
// other within a batch and from one batch to the next.
TEST(LookupKernels, MapPixelsMatchesMapAcrossBatchesRunsAndSharedSlots) {
    const std::vector<uint8_t> photo = synthetic::rgbFromHost(synthetic::hostFrame(Picture::Photo, 96, 64, 3));
    NeuQuant quantizer(photo.data(), photo.size(), 10);
    quantizer.learn();
    sortForLookups(quantizer);

    synthetic::Random random(51);
    // Packs a colour into the low 24 bits, the form that collidingColour and appendColour take
    // here.
    const auto randomColour = [&random] { return static_cast<uint32_t>(random.next() & 0xFFFFFF); };
    struct Case {
        std::string name;
        std::vector<uint8_t> rgb;
    };
    std::vector<Case> cases;
    const uint32_t a = randomColour();
    const uint32_t b = kerneldiff::collidingColour(a);
    cases.push_back({"one slot's two colours, alternating", {}});
    // Neighbouring pixels differ, so the slot's owner changes at each pixel. The 600 pixels fill
    // two batches of 256 and leave 88 over.
    for (int i = 0; i < 600; ++i) kerneldiff::appendColour(cases.back().rgb, i % 2 ? b : a);
    cases.push_back({"a colour, another of its slot, then the first again, 300 each", {}});
    // The runs change at pixels 300 and 600, while batches end at 256, 512 and 768, so every run
    // crosses a batch end. The third run needs the first colour again after the second has taken
    // over its slot.
    for (uint32_t colour : {a, b, a}) kerneldiff::appendColour(cases.back().rgb, colour, 300);
    cases.push_back({"runs of 1 to 5 pixels", {}});
    // Run lengths cycle through 1 to 5, so their starts drift across vector and batch ends. The
    // 400 runs come to 1200 pixels.
    for (size_t run = 0; run < 400; ++run) kerneldiff::appendColour(cases.back().rgb, randomColour(), run % 5 + 1);
    cases.push_back({"runs of one slot's two colours", {}});
    for (size_t run = 0; run < 60; ++run) {
        const uint32_t colour = randomColour();
        const uint32_t rival = kerneldiff::collidingColour(colour);
        // The colour returns right after its rival, so a result kept for it from before the rival
        // came may no longer be in the slot.
        for (uint32_t each : {colour, rival, colour}) kerneldiff::appendColour(cases.back().rgb, each, run % 7 + 1);
    }
    // Hits and misses mixed within each vector: six colours in random order.
    uint32_t few[6];
    for (uint32_t& colour : few) colour = randomColour();
    // The counts sit just below, at and just above 8, 16, 256 and 512, leaving short tails of
    // different lengths: 263, for example, is one batch and seven pixels.
    for (size_t count : {1, 7, 8, 9, 15, 17, 255, 256, 257, 263, 512, 513}) {
        cases.push_back({std::to_string(count) + " pixels of six colours", {}});
        for (size_t i = 0; i < count; ++i) kerneldiff::appendColour(cases.back().rgb, few[random.below(6)]);
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kerneldiff::diffLookup(quantizer, c.rgb), "");
    }
}

// The indices must number width x height, and each must fit in depth bits: the depth 1 cases use 0
// and 1, the depth 4 case 0 to 15.
struct LzwCase {
    const char* name;
    int32_t width;
    int32_t height;
    int32_t depth;
    std::vector<uint8_t> indices;
};

// The bound must not exceed 256, or the cast to a byte would wrap.
std::vector<uint8_t> randomIndices(size_t count, uint32_t below, uint64_t seed) {
    synthetic::Random random(seed);
    std::vector<uint8_t> indices(count);
    for (uint8_t& index : indices) index = static_cast<uint8_t>(random.below(below));
    return indices;
}

TEST(LzwCoder, BufferedMatchesPlainInBytesAndFields) {
    // The cases run from no pixels at all to inputs with opposite demands on the string table: a
    // single index or four indices repeat and build long strings, while noise over 256 indices
    // keeps adding new short ones.
    const LzwCase cases[] = {
        {"no pixels", 0, 0, 8, {}},
        {"1x1 index 0", 1, 1, 8, {0}},
        {"1x1 index 200", 1, 1, 8, {200}},
        {"ten of one index", 10, 1, 8, std::vector<uint8_t>(10, 5)},
        {"100x100 of one index", 100, 100, 8, std::vector<uint8_t>(10000, 77)},
        {"noise: the table fills and clears", 300, 200, 8, randomIndices(60000, 256, 1)},
        {"four indices: long strings", 250, 250, 8, randomIndices(62500, 4, 2)},
        {"depth 1", 2, 2, 1, {0, 1, 1, 0}},
        {"depth 1, random bits", 97, 31, 1, randomIndices(97 * 31, 2, 3)},
        {"depth 4", 64, 64, 4, randomIndices(4096, 16, 4)},
    };
    for (const LzwCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(kerneldiff::diffLzw(c.width, c.height, c.indices, c.depth), "");
    }
    // Every length up to three full sub-blocks of data and a little more.
    for (int32_t count = 1; count <= 1200; count += 7) {
        SCOPED_TRACE("noise of " + std::to_string(count) + " pixels");
        // The seed is fixed, so each longer input begins with the whole of the shorter one before
        // it. The first failing count thus shows where the added pixels start to matter.
        ASSERT_EQ(kerneldiff::diffLzw(count, 1, randomIndices(static_cast<size_t>(count), 256, 5), 8), "");
    }
}

const PictureCase kFrameCases[] = {
    {Picture::Photo, 1, 1},          {Picture::Noise, 7, 5},         {Picture::Gradient, 33, 17},
    {Picture::SingleColour, 40, 30}, {Picture::FewColours, 101, 77}, {Picture::Photo, 641, 3},
    {Picture::Photo, 160, 90},       {Picture::Noise, 128, 96},
};

TEST(WholeFrames, DispatchedKernelsWriteThePlainBytes) {
    for (const PictureCase& c : kFrameCases) {
        for (int32_t quality : {1, 10, 30}) {
            SCOPED_TRACE(c.name() + " quality " + std::to_string(quality));
            kerneldiff::Animation animation;
            animation.width = c.width;
            animation.height = c.height;
            animation.quality = quality;
            // The frame is built with the animation's own width and height, and the two have to
            // agree.
            animation.frames.push_back(synthetic::hostFrame(c.picture, c.width, c.height, 11));
            EXPECT_EQ(kerneldiff::diffEncode(animation), "");
        }
    }
}

TEST(WholeFrames, AnimationWithTransparencyWritesThePlainBytes) {
    kerneldiff::Animation animation;
    animation.width = 90;
    animation.height = 50;
    animation.transparent = 0x204080;
    // Five different pictures follow one another in a single animation, so whatever the encoder
    // carries from frame to frame is compared as well.
    for (Picture picture : kPictures) animation.frames.push_back(synthetic::hostFrame(picture, 90, 50, 12));
    EXPECT_EQ(kerneldiff::diffEncode(animation), "");
}

// Independent of the plain path: decoded, every pixel's palette entry is at
// the least sum of absolute differences from the pixel over the palette.
TEST(WholeFrames, EveryPixelGetsANearestEntry) {
    kerneldiff::Animation animation;
    animation.width = 120;
    animation.height = 70;
    animation.frames.push_back(synthetic::hostFrame(Picture::Photo, 120, 70, 13));
    const DecodedGif gif = decodeGif(kerneldiff::encodeAnimation(animation));
    // Both checks are ASSERTs because the code below indexes the first frame, which a failed
    // decode may not have.
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), 1u);
    const DecodedFrame& frame = gif.frames[0];
    const std::vector<uint8_t> rgb = synthetic::rgbFromHost(animation.frames[0]);
    // Bytes widen to int before the subtraction, so a difference can go negative and std::abs
    // gives its true size. The palette must hold 256 entries of three bytes.
    const auto distance = [&](size_t pixel, size_t entry) {
        int sum = 0;
        for (size_t c = 0; c < 3; ++c) sum += std::abs(rgb[3 * pixel + c] - frame.palette[3 * entry + c]);
        return sum;
    };
    for (size_t pixel = 0; pixel < frame.indices.size(); ++pixel) {
        int least = 1 << 30;
        for (size_t entry = 0; entry < 256; ++entry) least = std::min(least, distance(pixel, entry));
        // Distances are compared, not indices, because several entries can be equally near and any
        // of them is a correct choice. The starting value 1 << 30 is far above the largest
        // possible distance, 3 x 255 = 765.
        ASSERT_EQ(distance(pixel, frame.indices[pixel]), least) << "pixel " << pixel;
    }
}

TEST(KernelSwitch, ForcesAndReleasesThePlainPath) {
    const std::vector<const QuantizerKernels*> sets = kerneldiff::kernelSets();
    // Relies on kernelSets() listing its fastest set last. The name is taken before the switch is
    // touched.
    const std::string fastest = sets.back()->name;
    flickerloomForcePlainKernels(true);
    // These two checks are EXPECTs on purpose of control flow: an ASSERT that failed here would
    // leave the test before the release below, and later tests would run with the plain path still
    // forced.
    EXPECT_STREQ(flickerloomKernelName(), "plain");
    EXPECT_EQ(activeQuantizerKernels(), nullptr);
    flickerloomForcePlainKernels(false);
    EXPECT_EQ(flickerloomKernelName(), fastest);
    // Must stop the test on null, as the next line reads through the pointer.
    ASSERT_NE(activeQuantizerKernels(), nullptr);
    EXPECT_EQ(activeQuantizerKernels()->name, fastest);
}

// A CPU that lacks any one instruction set that a kernel set is built for,
// POPCNT beside AVX2, or the operating system's saving of the AVX registers
// (which the "avx" check includes), runs none of the sets that need it.
const char* missingIsa = nullptr;

// Answers in place of the real CPU query. It is a plain function without captures, so the name to
// withhold reaches it through the variable above; null withholds nothing.
bool cpuWithoutMissingIsa(const char* name) { return missingIsa == nullptr || std::strcmp(name, missingIsa) != 0; }

// Works for both kernel types, as it needs no more than a name member. Names are joined by single
// spaces in the order given, so the comparison below also checks the order of the sets.
template <class Kernels>
std::string setNames(const Kernels* const* sets, size_t count) {
    std::string names;
    for (size_t k = 0; k < count; ++k) names += std::string(k > 0 ? " " : "") + sets[k]->name;
    return names;
}

TEST(KernelDispatch, ASetRunsOnlyWhereTheCpuHasEveryInstructionSetItIsBuiltFor) {
    const bool x86 = *kAvx2KernelIsa != '\0';
    // The expected lists show the dependencies: without sse4.2 the avx2 set goes but sse4.1 stays,
    // whereas without ssse3 both go and only scalar is left.
    const struct {
        const char* missing;
        const char* x86Sets;
    } cases[] = {
        {nullptr, "scalar sse4.1 avx2"}, {"popcnt", "scalar sse4.1"}, {"avx", "scalar sse4.1"},
        {"avx2", "scalar sse4.1"},       {"sse4.2", "scalar sse4.1"}, {"sse4.1", "scalar"},
        {"ssse3", "scalar"},             {"sse3", "scalar"},
    };
    for (const auto& c : cases) {
        // Has to be set before the two calls below, which consult it through the callback.
        missingIsa = c.missing;
        const std::string want = x86 ? c.x86Sets : "scalar";
        const QuantizerKernels* quantizer[kMaxKernelSets];
        const RefineKernels* refine[kMaxKernelSets];
        // The inner call fills the array and returns how many entries it wrote. It finishes before
        // setNames() starts reading, and entries past that count are never read.
        const std::string haveQuantizer =
            setNames(quantizer, supportedQuantizerKernels(quantizer, cpuWithoutMissingIsa));
        const std::string haveRefine = setNames(refine, supportedRefineKernels(refine, cpuWithoutMissingIsa));
        const std::string name = c.missing ? std::string("without ") + c.missing : "with every set";
        EXPECT_EQ(haveQuantizer, want) << name << ": have quantiser sets \"" << haveQuantizer << "\", want \""
                                       << want << "\"";
        EXPECT_EQ(haveRefine, want) << name << ": have refinement sets \"" << haveRefine << "\", want \"" << want
                                    << "\"";
    }
    // The last case leaves "sse3" here, so the variable is put back to withhold nothing after this
    // test.
    missingIsa = nullptr;
}

}  // namespace
