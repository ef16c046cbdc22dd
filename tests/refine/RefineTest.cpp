// The palette refinement: every kernel set against a search of all 256
// entries, whole refinements against the plain per-pixel path, and the
// properties of Lloyd's steps: the squared error never rises, ties go to
// the lowest index, means round half up, and entries without pixels move
// to the worst served colours.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "KernelDiff.h"
#include "RefineDiff.h"
#include "SyntheticImages.h"
#include "quantizer/NeuQuant.h"

namespace {

using synthetic::Picture;

using Table = std::vector<uint8_t>;  // 768 bytes

uint32_t packed(int r, int g, int b) { return static_cast<uint32_t>(r) << 16 | static_cast<uint32_t>(g) << 8 | b; }

Table trainedTable(const std::vector<uint8_t>& rgb, int32_t quality) {
    NeuQuant quantizer(rgb.data(), rgb.size(), quality);
    uint8_t* table = quantizer.process();
    Table copy(table, table + 768);
    std::free(table);
    return copy;
}

Table randomTable(uint64_t seed) {
    synthetic::Random random(seed);
    Table table(768);
    for (uint8_t& component : table) component = random.byte();
    return table;
}

// Components only 0 or 255, so that most colours lie at equal distances
// from several entries.
Table edgeTable(uint64_t seed) {
    synthetic::Random random(seed);
    Table table(768);
    for (uint8_t& component : table) component = random.below(2) ? 255 : 0;
    return table;
}

// Sixteen colours, each repeated through the table: ties between equal
// entries everywhere.
Table repeatedTable(uint64_t seed) {
    const Table distinct = randomTable(seed);
    Table table(768);
    for (int k = 0; k < 256; ++k) std::memcpy(&table[3 * k], &distinct[3 * (k % 16)], 3);
    return table;
}

// Every entry within one small cube: candidates crowd one cell.
Table clusteredTable(uint64_t seed) {
    synthetic::Random random(seed);
    Table table(768);
    for (uint8_t& component : table) component = static_cast<uint8_t>(120 + random.below(20));
    return table;
}

Table greyRamp() {
    Table table(768);
    for (int k = 0; k < 256; ++k) table[3 * k] = table[3 * k + 1] = table[3 * k + 2] = static_cast<uint8_t>(k);
    return table;
}

// Random colours, every colour of the corner cells and of a cell in the
// middle, and colours halfway between pairs of entries.
std::vector<uint32_t> coloursToSearch(const Table& table, uint64_t seed) {
    std::vector<uint32_t> colours;
    synthetic::Random random(seed);
    for (int i = 0; i < 20000; ++i) colours.push_back(static_cast<uint32_t>(random.next() & 0xFFFFFF));
    for (const uint32_t corner : {packed(0, 0, 0), packed(255, 255, 255), packed(128, 128, 128), packed(255, 0, 128)}) {
        const uint32_t first = corner & ~packed(kRefineCellWidth - 1, kRefineCellWidth - 1, kRefineCellWidth - 1);
        for (int r = 0; r < kRefineCellWidth; ++r) {
            for (int g = 0; g < kRefineCellWidth; ++g) {
                for (int b = 0; b < kRefineCellWidth; ++b) colours.push_back(first + packed(r, g, b));
            }
        }
    }
    for (int i = 0; i < 5000; ++i) {
        const uint8_t* a = &table[3 * random.below(256)];
        const uint8_t* b = &table[3 * random.below(256)];
        colours.push_back(packed((a[0] + b[0]) / 2, (a[1] + b[1]) / 2, (a[2] + b[2]) / 2));
    }
    return colours;
}

TEST(NearestKernels, MatchASearchOfEveryEntry) {
    const std::vector<uint8_t> photo = synthetic::rgbFromHost(synthetic::hostFrame(Picture::Photo, 96, 64, 3));
    const struct {
        const char* name;
        Table table;
    } cases[] = {
        {"trained on a photo", trainedTable(photo, 10)},
        {"random", randomTable(1)},
        {"edge components", edgeTable(2)},
        {"repeated entries", repeatedTable(3)},
        {"clustered", clusteredTable(4)},
        {"grey ramp", greyRamp()},
        {"one colour", Table(768, 77)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(refinediff::diffNearest(c.table.data(), coloursToSearch(c.table, 5)), "");
    }
}

TEST(NearestEntry, TiesGoToTheLowestIndex) {
    const struct {
        const char* name;
        int lowIndex;
        uint32_t lowColour;
        int highIndex;
        uint32_t highColour;
        uint32_t colour;
    } cases[] = {
        {"halfway, lower entry first", 3, packed(12, 10, 10), 9, packed(10, 10, 10), packed(11, 10, 10)},
        {"halfway, lower entry second", 3, packed(10, 10, 10), 9, packed(12, 10, 10), packed(11, 10, 10)},
        {"equal entries", 40, packed(200, 1, 99), 41, packed(200, 1, 99), packed(190, 5, 90)},
        {"different directions", 0, packed(0, 3, 4), 255, packed(5, 0, 0), packed(0, 0, 0)},
        // The colour is the corner of its cell farthest from entry 5, and
        // entry 2 lies outside the cell exactly as far from that corner.
        {"at the cell's far corner", 2, packed(30, 30, 30), 5, packed(0, 0, 0), packed(15, 15, 15)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Table table(768, 255);  // white everywhere else, farther from every colour here
        for (const auto& [index, colour] : {std::pair{c.lowIndex, c.lowColour}, std::pair{c.highIndex, c.highColour}}) {
            table[3 * index] = static_cast<uint8_t>(colour >> 16);
            table[3 * index + 1] = static_cast<uint8_t>(colour >> 8);
            table[3 * index + 2] = static_cast<uint8_t>(colour);
        }
        const uint32_t colour = c.colour;
        EXPECT_EQ(nearestPaletteEntry(table.data(), colour >> 16, (colour >> 8) & 0xFF, colour & 0xFF), c.lowIndex);
        EXPECT_EQ(refinediff::diffNearest(table.data(), {colour}), "");
    }
}

struct TestFrame {
    std::string name;
    std::vector<uint8_t> rgb;
};

TestFrame testFrame(Picture picture, int width, int height) {
    return {std::string(synthetic::pictureName(picture)) + " " + std::to_string(width) + "x" + std::to_string(height),
            synthetic::rgbFromHost(synthetic::hostFrame(picture, width, height, 9))};
}

const std::vector<TestFrame>& testFrames() {
    static const std::vector<TestFrame> frames = {
        testFrame(Picture::Photo, 160, 90),       testFrame(Picture::Gradient, 97, 61),
        testFrame(Picture::Noise, 120, 80),       testFrame(Picture::SingleColour, 64, 48),
        testFrame(Picture::FewColours, 99, 77),   testFrame(Picture::Photo, 1, 1),
    };
    return frames;
}

std::vector<uint8_t> rgbOf(const std::vector<uint32_t>& colours) {
    std::vector<uint8_t> rgb;
    for (uint32_t colour : colours) {
        rgb.insert(rgb.end(), {static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
                               static_cast<uint8_t>(colour)});
    }
    return rgb;
}

// Frames that fill the colour index at its limits: every place of one cell
// (each word full), one colour in each of the 4096 cells, and the first and
// last place of each word in a few cells, each pixel twice, in reverse order.
std::vector<TestFrame> colourIndexFrames() {
    std::vector<uint32_t> wholeCell;
    for (uint32_t place = 0; place < kRefineColoursPerCell; ++place) {
        wholeCell.push_back(packed(0x50 | place >> 8, 0x30 | ((place >> 4) & 15), 0xE0 | (place & 15)));
    }
    std::vector<uint32_t> everyCell;
    for (uint32_t cell = 0; cell < (1u << kRefineCellBits); ++cell) {
        everyCell.push_back(packed((cell >> 8) << 4 | 15, ((cell >> 4) & 15) << 4 | 7, (cell & 15) << 4));
    }
    std::vector<uint32_t> wordEdges;
    for (uint32_t corner : {packed(0, 0, 0), packed(240, 240, 240), packed(16, 128, 240)}) {
        for (uint32_t group = 0; group < kRefineGroupsPerCell; ++group) {
            for (uint32_t place : {64 * group, 64 * group + 63}) {
                const uint32_t colour = corner | packed(place >> 8, (place >> 4) & 15, place & 15);
                wordEdges.insert(wordEdges.begin(), {colour, colour});
            }
        }
    }
    return {{"every place of one cell", rgbOf(wholeCell)},
            {"a colour in every cell", rgbOf(everyCell)},
            {"the ends of every word", rgbOf(wordEdges)}};
}

TEST(PixelPasses, MatchTheColourIndexDefinition) {
    std::vector<TestFrame> frames = testFrames();
    for (TestFrame& frame : colourIndexFrames()) frames.push_back(std::move(frame));
    for (const TestFrame& frame : frames) {
        SCOPED_TRACE(frame.name);
        EXPECT_EQ(refinediff::diffPixelPasses(frame.rgb), "");
    }
}

TEST(Refinement, EveryKernelSetMatchesThePlainPath) {
    for (const TestFrame& frame : testFrames()) {
        const std::vector<uint8_t>& rgb = frame.rgb;
        const Table trained = trainedTable(rgb, 10);
        for (const Table& seed : {trained, randomTable(6), repeatedTable(7)}) {
            for (int32_t steps : {0, 1, 4}) {
                SCOPED_TRACE(frame.name + ", " + std::to_string(steps) + " steps");
                EXPECT_EQ(refinediff::diffRefinement(rgb, seed.data(), steps), "");
            }
        }
        SCOPED_TRACE(frame.name + ", the most steps");
        EXPECT_EQ(refinediff::diffRefinement(rgb, trained.data(), kMaxRefineSteps), "");
    }
    for (const TestFrame& frame : colourIndexFrames()) {
        SCOPED_TRACE(frame.name);
        EXPECT_EQ(refinediff::diffRefinement(frame.rgb, trainedTable(frame.rgb, 10).data(), 2), "");
    }
}

TEST(Refinement, ThePlainSwitchForcesThePlainPath) {
    {
        const kerneldiff::PlainPath plain;
        EXPECT_EQ(activeRefineKernels(), nullptr);
    }
    EXPECT_NE(activeRefineKernels(), nullptr);
}

uint64_t squaredError(const std::vector<uint8_t>& rgb, const uint8_t* table, const std::vector<uint8_t>& indices) {
    uint64_t error = 0;
    for (size_t i = 0; i < indices.size(); ++i) {
        for (int c = 0; c < 3; ++c) {
            const int64_t difference = int64_t{rgb[3 * i + c]} - table[3 * indices[i] + c];
            error += static_cast<uint64_t>(difference * difference);
        }
    }
    return error;
}

// The trained palette mapped as the exact mode maps it, then 0, 1, 2, ...
// steps: each error at most the one before.
TEST(Refinement, NoStepRaisesTheSquaredError) {
    for (const TestFrame& frame : testFrames()) {
        const std::vector<uint8_t>& rgb = frame.rgb;
        NeuQuant quantizer(rgb.data(), rgb.size(), 10);
        uint8_t* seed = quantizer.process();
        std::vector<uint8_t> exact(rgb.size() / 3);
        quantizer.mapPixels(rgb.data(), exact.size(), exact.data());
        uint64_t previous = squaredError(rgb, seed, exact);
        for (int32_t steps = 0; steps <= 6; ++steps) {
            SCOPED_TRACE(frame.name + ", " + std::to_string(steps) + " steps");
            const refinediff::Refined refined = refinediff::refine(activeRefineKernels(), rgb, seed, steps);
            const uint64_t error = squaredError(rgb, refined.table, refined.indices);
            EXPECT_LE(error, previous) << "have " << error << " after this step, want at most " << previous;
            previous = error;
        }
        std::free(seed);
    }
}

// One step from a palette whose entry 0 is black and every other entry
// white: the dark pixels all go to entry 0, which moves to their mean.
TEST(Refinement, EntriesMoveToTheirMeanRoundedHalfUp) {
    const struct {
        const char* name;
        std::vector<uint8_t> darkComponents;  // one grey pixel each
        uint8_t want;
    } cases[] = {
        {"a half rounds up", {0, 1}, 1},
        {"a third rounds down", {0, 0, 1}, 0},
        {"two thirds round up", {0, 1, 1}, 1},
        {"exact mean", {10, 20, 30}, 20},
        {"seven halves", {3, 4}, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> rgb;
        for (uint8_t grey : c.darkComponents) rgb.insert(rgb.end(), {grey, grey, grey});
        rgb.insert(rgb.end(), {250, 250, 250});
        Table seed(768, 255);
        seed[0] = seed[1] = seed[2] = 0;
        for (const RefineKernels* kernels : {static_cast<const RefineKernels*>(nullptr), activeRefineKernels()}) {
            const refinediff::Refined refined = refinediff::refine(kernels, rgb, seed.data(), 1);
            EXPECT_EQ(refined.table[0], c.want) << (kernels ? kernels->name : "plain");
            EXPECT_EQ(refined.table[1], c.want);
            EXPECT_EQ(refined.table[2], c.want);
            EXPECT_EQ(refined.table[3], 250) << "entry 1 takes the white pixel";
        }
    }
}

// When every pixel's colour is an entry, no colour has an error to take
// an entry to: the entries no pixel is nearest to keep their colour and
// are never used, one equal to an earlier entry (which loses every tie)
// and one far from every pixel among them.
TEST(Refinement, EntriesWithoutPixelsStayWhenEveryColourIsExact) {
    const uint8_t colours[4][3] = {{10, 20, 30}, {200, 40, 90}, {0, 255, 0}, {128, 128, 128}};
    std::vector<uint8_t> rgb;
    for (int p = 0; p < 64; ++p) rgb.insert(rgb.end(), colours[p % 5 % 4], colours[p % 5 % 4] + 3);
    Table seed(768, 255);
    for (int k = 0; k < 4; ++k) std::memcpy(&seed[3 * k], colours[k], 3);
    std::memcpy(&seed[3 * 200], colours[3], 3);
    const uint8_t farAway[3] = {255, 255, 0};
    std::memcpy(&seed[3 * 201], farAway, 3);
    for (const RefineKernels* kernels : {static_cast<const RefineKernels*>(nullptr), activeRefineKernels()}) {
        SCOPED_TRACE(kernels ? kernels->name : "plain");
        const refinediff::Refined refined = refinediff::refine(kernels, rgb, seed.data(), 4);
        EXPECT_EQ(std::memcmp(refined.table, seed.data(), 768), 0) << "an entry moved";
        EXPECT_FALSE(refined.entryUsed[200]);
        EXPECT_FALSE(refined.entryUsed[201]);
        for (uint8_t index : refined.indices) ASSERT_LT(index, 4);
    }
}

// One step from a palette of 256 equal greys: entry 0 wins every tie and
// takes every pixel, so entries 1 to 255 get none. They take, lowest index
// first, the colour whose pixels times squared distance is largest, each
// pick lowering the others' errors to what it leaves them: A before the
// single red pixel (farther, but one pixel), A' (two steps from A) only
// after everything else, equal errors by the lower colour. The remaining
// entries, with no colour left in error, stay grey.
TEST(Refinement, EntriesWithoutPixelsMoveToTheWorstServedColours) {
    const struct {
        uint8_t colour[3];
        int pixels;
    } groups[] = {
        {{100, 100, 100}, 4},  // error 0
        {{0, 0, 200}, 2},      // A: 2 x 30000
        {{0, 0, 198}, 2},      // A': 2 x 29604, then 2 x 4 once A is an entry
        {{250, 0, 0}, 1},      // 42500
        {{120, 100, 100}, 3},  // 3 x 400
        {{100, 110, 100}, 1},  // 100, a tie with the next, higher colour
        {{100, 100, 110}, 1},  // 100
    };
    std::vector<uint8_t> rgb;
    for (const auto& group : groups) {
        for (int p = 0; p < group.pixels; ++p) rgb.insert(rgb.end(), group.colour, group.colour + 3);
    }
    const Table seed(768, 100);
    const uint8_t want[6][3] = {{0, 0, 200}, {250, 0, 0}, {120, 100, 100}, {100, 100, 110}, {100, 110, 100},
                                {0, 0, 198}};
    for (const RefineKernels* kernels : {static_cast<const RefineKernels*>(nullptr), activeRefineKernels()}) {
        SCOPED_TRACE(kernels ? kernels->name : "plain");
        const refinediff::Refined refined = refinediff::refine(kernels, rgb, seed.data(), 1);
        for (int e = 0; e < 6; ++e) {
            const uint8_t* have = &refined.table[3 * (e + 1)];
            EXPECT_EQ(std::memcmp(have, want[e], 3), 0)
                << "entry " << e + 1 << ": have (" << int{have[0]} << ", " << int{have[1]} << ", " << int{have[2]}
                << "), want (" << int{want[e][0]} << ", " << int{want[e][1]} << ", " << int{want[e][2]} << ")";
        }
        for (int k = 7; k < 256; ++k) ASSERT_EQ(std::memcmp(&refined.table[3 * k], &seed[3 * k], 3), 0) << k;
        // A second step finds every colour an exact entry, the greys entry 7.
        const refinediff::Refined twice = refinediff::refine(kernels, rgb, seed.data(), 2);
        for (size_t p = 0; p < twice.indices.size(); ++p) {
            const uint8_t* entry = &twice.table[3 * twice.indices[p]];
            ASSERT_EQ(std::memcmp(&rgb[3 * p], entry, 3), 0) << "pixel " << p << " not exact after two steps";
        }
    }
}

// After the last step each pixel holds its nearest entry of the final
// palette, and the used flags are exactly the indices given.
TEST(Refinement, FinalIndicesAreNearestInTheFinalPalette) {
    for (const TestFrame& frame : testFrames()) {
        SCOPED_TRACE(frame.name);
        const std::vector<uint8_t>& rgb = frame.rgb;
        const refinediff::Refined refined =
            refinediff::refine(activeRefineKernels(), rgb, trainedTable(rgb, 10).data(), 3);
        bool used[256] = {};
        for (size_t i = 0; i < refined.indices.size(); ++i) {
            const int32_t want = nearestPaletteEntry(refined.table, rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]);
            ASSERT_EQ(refined.indices[i], want) << "pixel " << i;
            used[want] = true;
        }
        EXPECT_EQ(std::memcmp(used, refined.entryUsed, sizeof used), 0);
    }
}

TEST(Refinement, StepsOutsideTheRangeAreClamped) {
    const std::vector<uint8_t> rgb = testFrame(Picture::Gradient, 40, 30).rgb;
    const Table seed = trainedTable(rgb, 10);
    const RefineKernels* kernels = activeRefineKernels();
    EXPECT_EQ(refinediff::compareRefined(refinediff::refine(kernels, rgb, seed.data(), -3),
                                         refinediff::refine(kernels, rgb, seed.data(), 0)),
              "");
    EXPECT_EQ(refinediff::compareRefined(refinediff::refine(kernels, rgb, seed.data(), 99),
                                         refinediff::refine(kernels, rgb, seed.data(), kMaxRefineSteps)),
              "");
}

}  // namespace
