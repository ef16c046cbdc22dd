#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "Images.h"
#include "Probes.h"
#include "quantizer/kernels/Dispatch.h"
#include "quantizer/NeuQuant.h"

namespace {

using Probe = NeuQuantProbe;

struct TableDeleter {
    void operator()(uint8_t* table) const { std::free(table); }
};
using Table = std::unique_ptr<uint8_t, TableDeleter>;

int distance(const uint8_t* entry, int red, int green, int blue) {
    return std::abs(entry[0] - red) + std::abs(entry[1] - green) + std::abs(entry[2] - blue);
}

// Training runs either as learn() or with one of the kernel sets that this
// CPU has; every path must train the same network.
struct TrainingPath {
    std::string name;
    const QuantizerKernels* kernels;  // null: learn()
};

std::vector<TrainingPath> trainingPaths() {
    std::vector<TrainingPath> paths = {{"plain", nullptr}};
    const QuantizerKernels* sets[kMaxKernelSets];
    const size_t count = supportedQuantizerKernels(sets);
    for (size_t i = 0; i < count; ++i) paths.push_back({sets[i]->name, sets[i]});
    return paths;
}

void train(NeuQuant& quantizer, const TrainingPath& path) {
    if (path.kernels) {
        quantizer.learnWith(*path.kernels);
    } else {
        quantizer.learn();
    }
}

// process() along one path.
Table trainedTable(NeuQuant& quantizer, const TrainingPath& path) {
    train(quantizer, path);
    quantizer.unbiasnet();
    quantizer.inxbuild();
    return Table(quantizer.colorMap());
}

template <typename Case>
std::vector<std::pair<Case, TrainingPath>> casesByPath(const std::vector<Case>& cases) {
    std::vector<std::pair<Case, TrainingPath>> result;
    for (const Case& c : cases) {
        for (const TrainingPath& path : trainingPaths()) result.emplace_back(c, path);
    }
    return result;
}

// Sets every neuron's component 1 (the sort key) from `greens`, and integer
// 3 to the neuron's position so that tests can follow it through the sort.
void setGreens(NeuQuant& quantizer, const std::vector<int32_t>& greens) {
    for (int i = 0; i < 256; ++i) {
        Probe::neurons(quantizer)[i][0] = 255 - i;
        Probe::neurons(quantizer)[i][1] = greens[static_cast<size_t>(i)];
        Probe::neurons(quantizer)[i][2] = i;
        Probe::neurons(quantizer)[i][3] = i;
    }
}

TEST(NeuQuant, NeighbourWeightsAtFullRateAndRadius) {
    NeuQuant quantizer(nullptr, 0, 1);
    Probe::computeNeighborWeights(quantizer, 1024, 32);
    const std::vector<std::pair<int, int32_t>> weights = {
        {0, 262144}, {1, 261120}, {2, 261120}, {3, 259072}, {30, 31744}, {31, 15360}};
    for (const auto& [k, want] : weights) EXPECT_EQ(Probe::neighborWeights(quantizer)[k], want) << "entry " << k;
}

// A network that sees no sample stays the grey ramp: neuron i = (i, i, i).
TEST(NeuQuant, UntrainedNetworkIsTheGreyRamp) {
    const Rgb noise = noiseImage(100, 100, 3);
    struct Case {
        const char* name;
        const uint8_t* pixels;
        uint64_t byteCount;
        int32_t sampleFactor;
    };
    const std::vector<Case> cases = {
        {"no bytes", nullptr, 0, 10},
        {"factor above a third of the byte count", noise.data(), noise.size(), 10001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NeuQuant quantizer(c.pixels, c.byteCount, c.sampleFactor);
        const Table table(quantizer.process());
        ASSERT_TRUE(table);
        for (int k = 0; k < 256; ++k) {
            ASSERT_EQ(hex(std::string(table.get() + 3 * k, table.get() + 3 * k + 3)),
                      hex(std::string(3, static_cast<char>(k))))
                << "entry " << k;
            ASSERT_EQ(Probe::searchStart(quantizer)[k], k) << "searchStart " << k;
        }
        const struct {
            int red, green, blue, index;
        } lookups[] = {{10, 200, 30, 30}, {0, 0, 0, 0}, {255, 0, 255, 255}};
        for (const auto& l : lookups) {
            EXPECT_EQ(quantizer.map(l.red, l.green, l.blue), l.index) << l.red << "," << l.green << "," << l.blue;
        }
    }
}

TEST(NeuQuant, SearchStartPointsIntoTheRunOfEachGreen) {
    struct Range {
        int from, to;  // inclusive
        int32_t start;
    };
    std::vector<int32_t> allHundred(256, 100);
    std::vector<int32_t> tensAndTwenties(256, 20);
    tensAndTwenties[5] = tensAndTwenties[100] = tensAndTwenties[250] = 10;
    struct Case {
        const char* name;
        std::vector<int32_t> greens;
        std::vector<Range> searchStart;
    };
    const std::vector<Case> cases = {
        {"all 100", allHundred, {{0, 99, 0}, {100, 100, 127}, {101, 255, 255}}},
        {"three 10, the rest 20", tensAndTwenties,
         {{0, 9, 0}, {10, 10, 1}, {11, 19, 3}, {20, 20, 129}, {21, 255, 255}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NeuQuant quantizer(nullptr, 0, 1);
        setGreens(quantizer, c.greens);
        quantizer.inxbuild();
        for (const Range& range : c.searchStart) {
            for (int v = range.from; v <= range.to; ++v) {
                EXPECT_EQ(Probe::searchStart(quantizer)[v], range.start) << "green " << v;
            }
        }
        std::set<int32_t> positions;
        for (int i = 0; i < 256; ++i) {
            const int32_t* neuron = Probe::neurons(quantizer)[i];
            positions.insert(neuron[3]);
            EXPECT_EQ(neuron[1], c.greens[static_cast<size_t>(neuron[3])]) << "neuron moved without its components";
            if (i > 0) {
                EXPECT_LE(Probe::neurons(quantizer)[i - 1][1], neuron[1]) << "not sorted at " << i;
            }
        }
        EXPECT_EQ(positions.size(), 256u);
    }
}

TEST(NeuQuant, SortSwapsNeuronsOfEqualGreen) {
    std::vector<int32_t> greens(256, 200);
    greens[0] = 5;
    greens[1] = 5;
    greens[2] = 3;
    NeuQuant quantizer(nullptr, 0, 1);
    setGreens(quantizer, greens);
    quantizer.inxbuild();
    EXPECT_EQ(Probe::neurons(quantizer)[0][3], 2);
    EXPECT_EQ(Probe::neurons(quantizer)[1][3], 1);
    EXPECT_EQ(Probe::neurons(quantizer)[2][3], 0);
}

// Neuron i = (0, i, 0), so the walk starts at the query's green; the
// walk visits start, start - 1, start + 1, ... and the first of equally
// near neurons wins.
TEST(NeuQuant, MapTakesTheFirstVisitedOfEquallyNearEntries) {
    struct Case {
        const char* name;
        int32_t redAt100;
        int32_t want;
    };
    const std::vector<Case> cases = {
        {"start before the one below it", 1, 100},
        {"below before above", 50, 99},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NeuQuant quantizer(nullptr, 0, 1);
        std::vector<int32_t> greens(256);
        for (int i = 0; i < 256; ++i) greens[static_cast<size_t>(i)] = i;
        setGreens(quantizer, greens);
        for (int i = 0; i < 256; ++i) Probe::neurons(quantizer)[i][0] = Probe::neurons(quantizer)[i][2] = 0;
        Probe::neurons(quantizer)[100][0] = c.redAt100;
        quantizer.inxbuild();
        EXPECT_EQ(quantizer.map(0, 100, 0), c.want);
    }
}

TEST(NeuQuant, UnbiasTruncatesAndRecordsPositions) {
    const std::vector<std::pair<int32_t, int32_t>> values = {{4079, 254}, {4080, 255}, {24, 1}, {15, 0}, {16, 1}, {0, 0}};
    NeuQuant quantizer(nullptr, 0, 1);
    for (size_t i = 0; i < values.size(); ++i) {
        for (int c = 0; c < 3; ++c) Probe::neurons(quantizer)[i][c] = values[i].first;
    }
    quantizer.unbiasnet();
    for (size_t i = 0; i < values.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(Probe::neurons(quantizer)[i][c], values[i].second) << values[i].first << ", component " << c;
        }
    }
    for (int i = 0; i < 256; ++i) EXPECT_EQ(Probe::neurons(quantizer)[i][3], i);
}

// The colour table is in the order of the trained network, not the sorted one.
TEST(NeuQuant, ColourTableFollowsPositionsBeforeTheSort) {
    const Rgb image = gradientImage(90, 70);
    NeuQuant quantizer(image.data(), image.size(), 3);
    quantizer.learn();
    int32_t trained[256][4];
    std::copy(&Probe::neurons(quantizer)[0][0], &Probe::neurons(quantizer)[0][0] + 256 * 4, &trained[0][0]);
    quantizer.unbiasnet();
    quantizer.inxbuild();
    const Table table(quantizer.colorMap());
    ASSERT_TRUE(table);
    bool moved = false;
    for (int k = 0; k < 256; ++k) {
        for (int c = 0; c < 3; ++c) {
            EXPECT_EQ(table.get()[3 * k + c], trained[k][c] >> 4) << "entry " << k << ", component " << c;
        }
        moved = moved || Probe::neurons(quantizer)[k][3] != k;
    }
    EXPECT_TRUE(moved) << "the sort moved no neuron, so the order is not tested";
}

// One sample at the starting rate and radius: the chosen neuron lands on the
// sample, its neighbours up to 31 positions away move by their weights.
TEST(NeuQuant, OneSampleMovesTheChosenNeuronAndItsNeighbours) {
    struct Neuron {
        int position;
        int32_t components[3];
    };
    struct Case {
        const char* name;
        uint8_t pixel[3];
        int chosen;
        std::vector<Neuron> after;
    };
    const std::vector<Case> cases = {
        {"(200, 100, 50)",
         {200, 100, 50},
         100,
         {{68, {1088, 1088, 1088}},
          {69, {1226, 1133, 1087}},
          {98, {3193, 1599, 803}},
          {99, {3193, 1599, 804}},
          {100, {3200, 1600, 800}},
          {101, {3193, 1601, 804}},
          {131, {2160, 2067, 2021}},
          {132, {2112, 2112, 2112}}}},
        {"grey 30, reaching neuron 0",
         {30, 30, 30},
         30,
         {{0, {58, 58, 58}}, {1, {97, 97, 97}}, {30, {480, 480, 480}}, {61, {947, 947, 947}}, {62, {992, 992, 992}}}},
        {"black, at the lower end", {0, 0, 0}, 0, {{0, {0, 0, 0}}, {1, {1, 1, 1}}, {31, {467, 467, 467}}, {32, {512, 512, 512}}}},
        {"white, at the upper end",
         {255, 255, 255},
         255,
         {{223, {3568, 3568, 3568}}, {224, {3613, 3613, 3613}}, {254, {4079, 4079, 4079}}, {255, {4080, 4080, 4080}}}},
    };
    for (const auto& [c, path] : casesByPath(cases)) {
        SCOPED_TRACE(std::string(c.name) + ", " + path.name);
        const std::unique_ptr<uint8_t[]> pixel(new uint8_t[3]{c.pixel[0], c.pixel[1], c.pixel[2]});
        NeuQuant quantizer(pixel.get(), 3, 1);
        train(quantizer, path);
        for (const Neuron& n : c.after) {
            for (int k = 0; k < 3; ++k) {
                EXPECT_EQ(Probe::neurons(quantizer)[n.position][k], n.components[k])
                    << "neuron " << n.position << ", component " << k;
            }
        }
        for (int i = 0; i < 256; ++i) {
            EXPECT_EQ(Probe::frequencies(quantizer)[i], i == c.chosen ? 320 : 256) << "frequency " << i;
            EXPECT_EQ(Probe::biases(quantizer)[i], i == c.chosen ? -65536 : 0) << "bias " << i;
        }
        // One decrease follows the one sample: rate 990, size 30; entries 30
        // and 31 keep their starting values.
        EXPECT_EQ(Probe::neighborWeights(quantizer)[0], 253440);
        EXPECT_EQ(Probe::neighborWeights(quantizer)[1], 252450);
        EXPECT_EQ(Probe::neighborWeights(quantizer)[30], 31744);
        EXPECT_EQ(Probe::neighborWeights(quantizer)[31], 15360);
    }
}

// The same sample again and again: the neuron on it stays the nearest, but
// each win costs it 16 of biased distance, so after three wins its
// neighbour at distance 48 (the lower one, on the tie) is chosen instead.
// Its frequency starts to decay once it reaches 1024, after twelve wins.
TEST(NeuQuant, ContestBiasesAgainstFrequentWinners) {
    NeuQuant quantizer(nullptr, 0, 1);
    std::vector<int32_t> chosen;
    for (int k = 0; k < 13; ++k) chosen.push_back(quantizer.contest(1600, 1600, 1600));
    const std::vector<int32_t> want = {100, 100, 100, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
    EXPECT_EQ(chosen, want);
    EXPECT_EQ(Probe::frequencies(quantizer)[100], 1087);
    EXPECT_EQ(Probe::biases(quantizer)[100], -850944);
    EXPECT_EQ(Probe::frequencies(quantizer)[99], 256);
    EXPECT_EQ(Probe::biases(quantizer)[99], 0);

    NeuQuant halfway(nullptr, 0, 1);
    EXPECT_EQ(halfway.contest(1608, 1608, 1608), 100) << "neurons 100 and 101 are equally near";
    EXPECT_EQ(Probe::frequencies(halfway)[100], 320);
    EXPECT_EQ(Probe::frequencies(halfway)[101], 256);
}

// Zero-filled memory of which only the pages that are written or read are
// ever backed, for training buffers of up to 4 GB.
class ZeroPages {
public:
    explicit ZeroPages(size_t size) : size_(size) {
        void* bytes = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        bytes_ = bytes == MAP_FAILED ? nullptr : static_cast<uint8_t*>(bytes);
    }
    ~ZeroPages() {
        if (bytes_) munmap(bytes_, size_);
    }
    ZeroPages(const ZeroPages&) = delete;
    ZeroPages& operator=(const ZeroPages&) = delete;
    uint8_t* get() const { return bytes_; }

private:
    uint8_t* bytes_;
    size_t size_;
};

// Sample positions of the prime-step walk.
std::vector<uint64_t> walk(uint64_t byteCount, uint64_t step, uint64_t samples) {
    std::vector<uint64_t> positions;
    uint64_t position = 0;
    for (uint64_t k = 0; k < samples; ++k) {
        positions.push_back(position);
        position += step;
        if (position >= byteCount) position -= byteCount;
    }
    return positions;
}

// Neighbour weights after the given number of decreases of rate and radius.
std::vector<int32_t> weightsAfter(int decreases, int32_t rateDecrement) {
    std::vector<int32_t> weights(32);
    auto fill = [&weights](int32_t rate, int32_t size) {
        for (int32_t k = 0; k < size; ++k) weights[static_cast<size_t>(k)] = rate * (((size * size - k * k) * 256) / (size * size));
    };
    int32_t rate = 1024;
    int32_t radius = 2048;
    fill(rate, 32);
    for (int d = 0; d < decreases; ++d) {
        rate -= rate / rateDecrement;
        radius -= radius / 30;
        const int32_t size = radius >> 6;
        fill(rate, size <= 1 ? 0 : size);
    }
    return weights;
}

// What a schedule leaves behind on the black-and-red image below.
void expectSchedule(NeuQuant& quantizer, int32_t factorAfter, int32_t rateDecrement, uint64_t samples, int decreases) {
    EXPECT_EQ(Probe::sampleFactor(quantizer), factorAfter);
    EXPECT_EQ(Probe::rateDecrement(quantizer), rateDecrement);
    for (int i = 0; i < 256; ++i) {
        const int32_t* n = Probe::neurons(quantizer)[i];
        ASSERT_TRUE(n[0] == n[1] && n[1] == n[2])
            << "neuron " << i << " is (" << n[0] << ", " << n[1] << ", " << n[2] << "): a pixel off the walk was sampled";
    }
    int32_t frequency = 256;
    int32_t bias = 0;
    for (uint64_t s = 0; s < samples; ++s) {
        const int32_t decay = frequency >> 10;
        frequency += 64 - decay;
        bias += (decay << 10) - 65536;
    }
    EXPECT_EQ(Probe::frequencies(quantizer)[0], frequency) << "want " << samples << " samples";
    EXPECT_EQ(Probe::biases(quantizer)[0], bias) << "want " << samples << " samples";
    const std::vector<int32_t> weights(Probe::neighborWeights(quantizer), Probe::neighborWeights(quantizer) + 32);
    EXPECT_EQ(weights, weightsAfter(decreases, rateDecrement));
}

// The training schedule, observed on a black-and-red image: every pixel on
// the expected walk is black and the pixels that any other step would visit
// are red. Black samples keep a grey network grey, so a single red sample
// shows as a neuron whose components differ. Neuron 0 stays black and is
// the nearest neuron of every sample, so its frequency and bias count the
// samples.
TEST(NeuQuant, LearnFollowsItsSchedule) {
    struct Case {
        const char* name;
        uint64_t byteCount;
        int32_t sampleFactor;
        int32_t factorAfter;
        int32_t rateDecrement;
        uint64_t samples;
        uint64_t step;
        int decreases;
    };
    const std::vector<Case> cases = {
        {"300 bytes: small image", 300, 10, 1, 30, 100, 3, 100},
        {"1509 bytes: not small", 1509, 10, 10, 33, 50, 1497, 50},
        {"30000 bytes", 30000, 10, 10, 33, 1000, 1497, 100},
        {"59940 bytes, factor 30", 59940, 30, 30, 39, 666, 1497, 111},
        {"multiple of 499", 3 * 499 * 20, 10, 10, 33, 998, 1473, 110},
        {"multiple of 499 and 491", 3 * 499 * 491, 10, 10, 33, 24500, 1461, 100},
        {"multiple of 499, 491 and 487", 3ull * 499 * 491 * 487, 119319, 119319, 39802, 1000, 1509, 100},
        {"2^32 + 3 bytes", (1ull << 32) + 3, 1431655, 1431655, 477248, 1000, 1497, 100},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.byteCount > std::numeric_limits<size_t>::max()) continue;  // not addressable in a 32-bit build
        const ZeroPages pixels(static_cast<size_t>(c.byteCount));
        ASSERT_TRUE(pixels.get()) << "cannot map " << c.byteCount << " bytes";
        const std::vector<uint64_t> expected = walk(c.byteCount, c.step, c.samples);
        const std::set<uint64_t> onWalk(expected.begin(), expected.end());
        for (uint64_t otherStep : {3ull, 1497ull, 1473ull, 1461ull, 1509ull}) {
            if (otherStep == c.step || otherStep >= c.byteCount) continue;
            for (uint64_t position : walk(c.byteCount, otherStep, c.samples)) {
                if (!onWalk.count(position)) pixels.get()[position] = 255;
            }
        }

        for (const TrainingPath& path : trainingPaths()) {
            SCOPED_TRACE(path.name);
            NeuQuant quantizer(pixels.get(), c.byteCount, c.sampleFactor);
            train(quantizer, path);
            expectSchedule(quantizer, c.factorAfter, c.rateDecrement, c.samples, c.decreases);
        }
    }
}

// Byte counts of 1509 and more that are not whole triples: the walk reaches
// the last one or two bytes, which must not be read as a triple (the buffer
// is exactly this long, so an address sanitizer catches an over-read).
TEST(NeuQuant, IncompleteLastTripleIsNotRead) {
    const std::vector<std::pair<uint64_t, int32_t>> cases = {{1511, 1}, {1516, 1}, {10004, 1}};
    for (const auto& [byteCount, factor] : cases) {
        std::mt19937 random(static_cast<uint32_t>(byteCount));
        const std::unique_ptr<uint8_t[]> pixels(new uint8_t[byteCount]);
        for (uint64_t i = 0; i < byteCount; ++i) pixels[i] = static_cast<uint8_t>(random());
        for (const TrainingPath& path : trainingPaths()) {
            SCOPED_TRACE(std::to_string(byteCount) + " bytes, " + path.name);
            NeuQuant quantizer(pixels.get(), byteCount, factor);
            ASSERT_TRUE(trainedTable(quantizer, path));
        }
    }
}

// map() against a search of all 256 entries, after training along every
// path; the batch lookups of every kernel set must give map()'s indices.
TEST(NeuQuant, MapFindsANearestEntry) {
    struct Case {
        const char* name;
        Rgb image;
        int32_t sampleFactor;
    };
    const std::vector<Case> cases = {
        {"noise, factor 1", noiseImage(64, 64, 11), 1},
        {"gradient, factor 10", gradientImage(200, 100), 10},
        {"few colours", fewColourImage(50, 50), 10},
        {"one colour", solidImage(40, 40, 90, 140, 30), 10},
        {"small noise", noiseImage(9, 7, 5), 10},
        {"untrained", {}, 10},
    };
    std::mt19937 random(99);
    Rgb queries;
    for (int r = 0; r < 256; r += 17) {
        for (int g = 0; g < 256; g += 17) {
            for (int b = 0; b < 256; b += 17) queries.insert(queries.end(), {uint8_t(r), uint8_t(g), uint8_t(b)});
        }
    }
    for (int i = 0; i < 3 * 2000; ++i) queries.push_back(static_cast<uint8_t>(random()));
    const size_t gridAndRandom = queries.size();

    for (const auto& [c, path] : casesByPath(cases)) {
        SCOPED_TRACE(std::string(c.name) + ", " + path.name);
        queries.resize(gridAndRandom);
        queries.insert(queries.end(), c.image.begin(), c.image.end());
        const size_t count = queries.size() / 3;
        NeuQuant quantizer(c.image.data(), c.image.size(), c.sampleFactor);
        const Table table = trainedTable(quantizer, path);
        ASSERT_TRUE(table);

        std::vector<uint8_t> mapped(count);
        int failures = 0;
        for (size_t i = 0; i < count; ++i) {
            const int r = queries[3 * i], g = queries[3 * i + 1], b = queries[3 * i + 2];
            const int32_t index = quantizer.map(r, g, b);
            ASSERT_GE(index, 0);
            ASSERT_LE(index, 255);
            mapped[i] = static_cast<uint8_t>(index);
            int nearest = 1000;
            for (int k = 0; k < 256; ++k) nearest = std::min(nearest, distance(table.get() + 3 * k, r, g, b));
            const int have = distance(table.get() + 3 * index, r, g, b);
            if (have != nearest && ++failures <= 5) {
                ADD_FAILURE() << "map(" << r << ", " << g << ", " << b << ") = " << index << " at distance " << have
                              << ", want distance " << nearest;
            }
        }
        EXPECT_EQ(failures, 0);
        for (const TrainingPath& lookup : trainingPaths()) {
            if (!lookup.kernels) continue;
            std::vector<uint8_t> batch(count);
            quantizer.mapPixelsWith(*lookup.kernels, queries.data(), count, batch.data());
            EXPECT_TRUE(batch == mapped) << lookup.name << " batch lookup differs from map()";
        }
    }

    // A single-colour image leaves that colour exactly in the table.
    const Rgb one = solidImage(40, 40, 90, 140, 30);
    NeuQuant quantizer(one.data(), one.size(), 10);
    const Table table(quantizer.process());
    ASSERT_TRUE(table);
    EXPECT_EQ(distance(table.get() + 3 * quantizer.map(90, 140, 30), 90, 140, 30), 0);
}

}  // namespace
