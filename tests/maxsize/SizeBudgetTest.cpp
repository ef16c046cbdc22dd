// The best GIF within a byte budget (encodeWithinSize), judged against plain
// encodes: every rung of the ladder is encoded on its own through
// Flickerloom::addFrame, which gives each rung's true size; the search must
// pick the first rung that fits, with that rung's bytes, and the PSNR it
// reports must be that of the GIF decoded by giflib and composited by the
// tests' own code.

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Compositor.h"
#include "GifDecode.h"
#include "encoder/Flickerloom.h"
#include "encoder/ShownFrames.h"
#include "encoder/SizeBudget.h"

namespace {

using Host = std::vector<uint8_t>;  // alpha, red, green, blue a pixel

// In milliseconds, and a multiple of 10, because GIF stores delays in hundredths of a second.
constexpr int kDelayMs = 40;

// Each frame holds 4 * width * height bytes; the encoder calls and the PSNR loop index by that
// without checking.
struct Clip {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<Host> frames;
};

// A noisy gradient panning sideways under a moving box: every frame changes,
// with thousands of colours, so the lossy levels make a wide range of sizes.
Clip panningNoise(int frames, uint32_t width = 48, uint32_t height = 32) {
    Clip clip{width, height, {}};
    // A fixed seed gives the same scene on every run, so the rung sizes measured from it are
    // repeatable too.
    std::mt19937 random(11);
    // The window moves 2 columns a frame. With 40 frames of width 40 the scene is 120 wide and the
    // last column read is 39 + 78 = 117.
    const uint32_t wide = width + 2 * static_cast<uint32_t>(frames);
    std::vector<uint32_t> scene(static_cast<size_t>(wide) * height);
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < wide; ++x) {
            // The gradient stays below 255 and the XOR touches only its low four bits, so the
            // result still fits a byte. The noise is drawn once into the scene and therefore pans
            // with it.
            const uint32_t r = (x * 255 / wide) ^ (random() & 15);
            const uint32_t g = (y * 255 / height) ^ (random() & 15);
            const uint32_t b = ((x * y) & 0xFF) ^ (random() & 7);
            scene[static_cast<size_t>(y) * wide + x] = r << 16 | g << 8 | b;
        }
    }
    for (int f = 0; f < frames; ++f) {
        Host host(4 * static_cast<size_t>(width) * height);
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                uint32_t rgb = scene[static_cast<size_t>(y) * wide + x + 2 * static_cast<uint32_t>(f)];
                // The box is 6 by 6 with its left edge at 2f modulo the width. It is cut off at
                // the right edge, not wrapped: at width 40, frame 19 shows only columns 38 and 39.
                if (y >= 8 && y < 14 && x >= static_cast<uint32_t>(2 * f) % width &&
                    x < static_cast<uint32_t>(2 * f) % width + 6) {
                    // The factor runs from 1 to 8, giving greys from 0x10 to 0x80 with no carry
                    // between channels.
                    rgb = 0x101010u * static_cast<uint32_t>(f % 8 + 1);
                }
                uint8_t* p = &host[4 * (static_cast<size_t>(y) * width + x)];
                p[0] = 255;
                p[1] = static_cast<uint8_t>(rgb >> 16);
                p[2] = static_cast<uint8_t>(rgb >> 8);
                p[3] = static_cast<uint8_t>(rgb);
            }
        }
        clip.frames.push_back(host);
    }
    return clip;
}

// Serves the clip's frames to the search. It keeps a reference, so the clip must outlive it, and
// read() changes no member, so calls from several threads do not affect each other.
class ClipFrames : public SizeBudgetFrames {
public:
    explicit ClipFrames(const Clip& clip) : clip(clip) {}
    uint64_t count() const override { return clip.frames.size(); }
    bool read(uint64_t index, uint8_t* pixels, std::string& error) const override {
        // A failed read fills in the error and leaves the pixels untouched. The default failAt is
        // an index no clip reaches, so reads succeed unless a test sets it.
        if (index == failAt) {
            error = "frame " + std::to_string(index) + " is gone";
            return false;
        }
        std::copy(clip.frames[index].begin(), clip.frames[index].end(), pixels);
        return true;
    }
    uint64_t failAt = UINT64_MAX;

private:
    const Clip& clip;
};

// Used both by the plain encodes and as the request's configure callback, so the two share delay
// and repeat. Without that their bytes could not be compared.
void configure(Flickerloom& encoder) {
    encoder.setDelay(kDelayMs);
    encoder.setRepeat(0);
}

// What a plain encode of `rung` writes.
std::string plainEncode(const Clip& clip, const SizeBudgetRung& rung) {
    // Each rung gets a new encoder, so nothing learned from one encode can reach the next.
    Flickerloom encoder;
    configure(encoder);
    encoder.setOptimize(true);
    encoder.setRefine(rung.refine);
    encoder.setLossy(rung.lossy);
    encoder.start();
    for (const Host& frame : clip.frames) {
        encoder.addFrame(frame.data(), clip.width * clip.height, clip.width, clip.height);
    }
    encoder.finish();
    return encoder.getStream()->str();
}

// Each rung's plain size, best rung first.
std::vector<uint64_t> ladderSizes(const Clip& clip) {
    std::vector<uint64_t> sizes;
    for (const SizeBudgetRung& rung : sizeBudgetLadder()) sizes.push_back(plainEncode(clip, rung).size());
    return sizes;
}

// PSNR of the GIF as giflib decodes it, composited here, against the source.
double decodedPsnr(const std::string& gif, const Clip& clip) {
    const DecodedGif decoded = decodeGif(gif);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    // The delay is passed in hundredths of a second, 4 for 40 ms. One screen per source frame is
    // expected back, which the size check below confirms before the two are paired by index.
    const auto screens = screensAtFrameStarts(compositeGif(decoded), clip.frames.size(), kDelayMs / 10);
    EXPECT_EQ(screens.size(), clip.frames.size());
    // The sum is kept in whole numbers, so the order of adding cannot change it; rounding enters
    // only at the final division.
    uint64_t squaredError = 0;
    for (size_t f = 0; f < screens.size(); ++f) {
        for (size_t p = 0; p < screens[f].size(); ++p) {
            const uint32_t shown = screens[f][p];
            for (int c = 0; c < 3; ++c) {
                // The shown pixel is packed with red at bit 16, green at 8 and blue at 0, while
                // the source has alpha first. For c = 1 this compares the shift by 8 with source
                // byte 4p + 2.
                const int have = static_cast<int>(shown >> (16 - 8 * c) & 0xFF);
                const int want = clip.frames[f][4 * p + 1 + static_cast<size_t>(c)];
                squaredError += static_cast<uint64_t>((have - want) * (have - want));
            }
        }
    }
    // An exact match has no error to divide by, so its PSNR is infinite.
    if (squaredError == 0) return INFINITY;
    const double mse = static_cast<double>(squaredError) / (3.0 * clip.width * clip.height * clip.frames.size());
    return 10 * std::log10(255.0 * 255.0 / mse);
}

// Runs the search and expects the call itself to succeed. A budget that nothing meets is not an
// error: the call still returns true and result.fits says no.
SizeBudgetResult search(const Clip& clip, uint64_t budget, unsigned threads = 4) {
    ClipFrames frames(clip);
    SizeBudgetRequest request;
    request.maxBytes = budget;
    request.width = clip.width;
    request.height = clip.height;
    request.threads = threads;
    request.configure = configure;
    SizeBudgetResult result;
    std::string error;
    EXPECT_TRUE(encodeWithinSize(frames, request, result, error)) << error;
    return result;
}

// Returns sizes.size() when no rung fits, which is no valid ladder index, so callers that look up
// the rung pass a budget of at least the last size.
size_t firstFit(const std::vector<uint64_t>& sizes, uint64_t budget) {
    for (size_t r = 0; r < sizes.size(); ++r) {
        if (sizes[r] <= budget) return r;
    }
    return sizes.size();
}

// The clip and its ladder sizes are built once for the suite, as every size costs a full encode,
// and the tests only read them.
class SizeBudgetTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // Long enough to be sampled in runs, not whole.
        clip = new Clip(panningNoise(40, 40, 24));
        sizes = new std::vector<uint64_t>(ladderSizes(*clip));
    }
    static void TearDownTestSuite() {
        delete clip;
        delete sizes;
    }
    static Clip* clip;
    static std::vector<uint64_t>* sizes;
};

Clip* SizeBudgetTest::clip = nullptr;
std::vector<uint64_t>* SizeBudgetTest::sizes = nullptr;

TEST_F(SizeBudgetTest, TheLadderShrinksAndSpansAWideRange) {
    // What the search relies on, on this clip: each rung no larger than the
    // one before, and the last well under the first.
    for (size_t r = 1; r < sizes->size(); ++r) {
        EXPECT_LE((*sizes)[r], (*sizes)[r - 1]) << "rung " << r << " (lossy " << sizeBudgetLadder()[r].lossy << ")";
    }
    // In whole numbers this asks that the last rung be under three quarters of the first: if the
    // first takes 40000 bytes, the last must take fewer than 30000.
    EXPECT_LT(4 * sizes->back(), 3 * sizes->front());
}

TEST_F(SizeBudgetTest, PicksTheFirstRungThatFitsWithItsPlainBytesAndUsesTheBudget) {
    const uint64_t smallest = sizes->back();
    const uint64_t largest = sizes->front();
    for (int step = 0; step <= 8; ++step) {
        // Step 0 is exactly the last rung's size and step 8 exactly the first's, so a rung whose
        // size equals the budget must count as fitting. Multiplying before dividing makes the
        // upper end exact.
        const uint64_t budget = smallest + (largest - smallest) * static_cast<uint64_t>(step) / 8;
        SCOPED_TRACE("budget " + std::to_string(budget));
        const SizeBudgetResult result = search(*clip, budget);
        const size_t want = firstFit(*sizes, budget);
        ASSERT_TRUE(result.fits);
        EXPECT_EQ(result.rung.lossy, sizeBudgetLadder()[want].lossy) << "have rung lossy " << result.rung.lossy;
        EXPECT_TRUE(result.gif == plainEncode(*clip, sizeBudgetLadder()[want])) << "have the bytes of another encode";
        EXPECT_LE(result.gif.size(), budget);
        EXPECT_EQ(result.bytes, result.gif.size());
        // The chosen GIF must use at least 85% of the budget, so 20000 bytes allowed means 17000
        // or more written. Rung 0 is exempt, having no larger rung above it to fill the space.
        if (want > 0) {
            EXPECT_GE(static_cast<double>(result.bytes), 0.85 * static_cast<double>(budget));
        }
    }
}

TEST_F(SizeBudgetTest, ReportsThePsnrADecoderShows) {
    const uint64_t budget = (sizes->front() + sizes->back()) / 2;
    const SizeBudgetResult result = search(*clip, budget);
    ASSERT_TRUE(result.fits);
    // Both figures come from floating-point logarithms, so they are compared within a tiny
    // tolerance.
    EXPECT_NEAR(result.psnr, decodedPsnr(result.gif, *clip), 1e-9);
}

TEST_F(SizeBudgetTest, ALargerBudgetNeverGivesALowerPsnr) {
    double previous = 0;
    uint64_t previousBudget = 0;
    const uint64_t smallest = sizes->back();
    const uint64_t largest = sizes->front();
    for (int step = 0; step <= 12; ++step) {
        // The budgets run to a fifth above the first rung's size. With sizes from 30000 to 50000
        // they climb to 60000 in steps of 2500, and past 50000 the PSNR may only stay level.
        const uint64_t budget = smallest + (largest + largest / 5 - smallest) * static_cast<uint64_t>(step) / 12;
        const SizeBudgetResult result = search(*clip, budget);
        ASSERT_TRUE(result.fits) << "budget " << budget;
        EXPECT_GE(result.psnr, previous) << "budget " << budget << " against " << previousBudget;
        previous = result.psnr;
        previousBudget = budget;
    }
}

TEST_F(SizeBudgetTest, AboveTheBestRungTheBestRungComesWhole) {
    const SizeBudgetResult result = search(*clip, 3 * sizes->front());
    ASSERT_TRUE(result.fits);
    EXPECT_EQ(result.rung.lossy, 0);
    EXPECT_EQ(result.gif.size(), sizes->front());
}

TEST_F(SizeBudgetTest, BelowTheLastRungNothingFitsAndTheSmallestSizeIsReported) {
    // The result still describes the last rung, with its size and lossy level but no GIF, so a
    // caller can say how far from the budget it is.
    const SizeBudgetResult result = search(*clip, sizes->back() - 1);
    EXPECT_FALSE(result.fits);
    EXPECT_TRUE(result.gif.empty());
    EXPECT_EQ(result.bytes, sizes->back());
    EXPECT_EQ(result.rung.lossy, sizeBudgetLadder().back().lossy);
}

TEST_F(SizeBudgetTest, TheSameGifOnEveryThreadCount) {
    // A third of the way up from the last size to the first, which leaves rungs on both sides of
    // the budget.
    const uint64_t budget = (sizes->front() + 2 * sizes->back()) / 3;
    const std::string one = search(*clip, budget, 1).gif;
    // Two empty results would compare equal, so the single-threaded one must hold a GIF before it
    // serves as the reference.
    ASSERT_FALSE(one.empty());
    for (unsigned threads : {2u, 3u, 8u}) EXPECT_TRUE(search(*clip, budget, threads).gif == one) << threads << " threads";
}

TEST(SizeBudget, AShortClipIsSampledWholeAndStillFits) {
    const Clip clip = panningNoise(3, 20, 12);
    const std::vector<uint64_t> sizes = ladderSizes(clip);
    const uint64_t budget = (sizes.front() + sizes.back()) / 2;
    const SizeBudgetResult result = search(clip, budget);
    ASSERT_TRUE(result.fits);
    EXPECT_TRUE(result.gif == plainEncode(clip, sizeBudgetLadder()[firstFit(sizes, budget)]));
}

TEST(SizeBudget, AFrameThatCannotBeReadStopsTheSearch) {
    const Clip clip = panningNoise(30, 16, 16);
    for (unsigned threads : {1u, 4u}) {
        ClipFrames frames(clip);
        // Frame 17 lies inside the clip of 30, and its message must come back unchanged whether
        // one thread or four do the reading.
        frames.failAt = 17;
        SizeBudgetRequest request;
        // A budget of 1048576 bytes is far above the 30720 bytes of raw pixels, so only the failed
        // read is left to stop the search.
        request.maxBytes = 1 << 20;
        request.width = clip.width;
        request.height = clip.height;
        request.threads = threads;
        SizeBudgetResult result;
        std::string error;
        EXPECT_FALSE(encodeWithinSize(frames, request, result, error)) << threads << " threads";
        EXPECT_EQ(error, "frame 17 is gone") << threads << " threads";
    }
}

TEST(SizeBudget, SquaredErrorCountsTransparencyMismatchesAsTheLargest) {
    const uint32_t shown[] = {0x000000, 0x102030, 0xFF000000u, 0xFF000000u, 0x0A0A0A};
    const uint32_t source[] = {0x000000, 0x112233, 0xFF000000u, 0x123456, 0xFF000000u};
    // The second pixel is off by 1, 2 and 3, giving 1 + 4 + 9. The third is transparent on both
    // sides and adds nothing. The last two are transparent on one side only and add 3 * 255 * 255
    // each, 390164 in all.
    EXPECT_EQ(shownSquaredError(shown, source, 5), uint64_t{1 + 4 + 9 + 2 * 3 * 255 * 255});
    EXPECT_TRUE(std::isinf(psnrOf(0, 10)));
    // A squared error of 30 over 10 pixels of 3 channels is a mean of 1, which gives about 48.13
    // dB.
    EXPECT_NEAR(psnrOf(3 * 10, 10), 10 * std::log10(255.0 * 255.0), 1e-12);
}

}  // namespace

namespace {

// A box over a transparent background that moves and shrinks, so that
// frames clear what they leave (disposal 2) and draw over transparency.
std::vector<Host> spriteFrames(uint32_t width, uint32_t height, int frames) {
    std::vector<Host> clip;
    for (int f = 0; f < frames; ++f) {
        // All bytes start at zero, so each pixel outside the box has alpha 0.
        Host host(4 * static_cast<size_t>(width) * height, 0);
        // The side goes 10, 9, 8, 7, 6 and starts over. From frame 0 to 1 the box leaves columns 0
        // and 1 and row 13, which must turn transparent again. Rows reach 13, so the height must
        // be at least 14.
        const uint32_t side = 10 - static_cast<uint32_t>(f % 5);
        for (uint32_t y = 4; y < 4 + side; ++y) {
            for (uint32_t x = 2 * static_cast<uint32_t>(f); x < 2 * static_cast<uint32_t>(f) + side && x < width; ++x) {
                uint8_t* p = &host[4 * (static_cast<size_t>(y) * width + x)];
                p[0] = 255;
                p[1] = static_cast<uint8_t>(40 * f);
                // The cast keeps the low byte, so the colour wraps: frame 7 gives 280, stored as
                // 24.
                p[2] = static_cast<uint8_t>(x * 9);
                p[3] = static_cast<uint8_t>(y * 13);
            }
        }
        clip.push_back(host);
    }
    return clip;
}

// A negative lossy leaves optimize, lossy and alpha as the encoder has them by default. The alpha
// flag also selects the sprite clip instead of the opaque noise.
struct ShownCase {
    const char* name;
    bool alpha;
    int32_t lossy;
};

TEST(ShownFrames, MatchesGiflibAndTheTestsCompositor) {
    const ShownCase cases[] = {{"exact mode", false, -1}, {"alpha", true, 0}, {"alpha, lossy", true, 60},
                               {"optimize, lossy", false, 40}};
    const Clip noise = panningNoise(6, 24, 16);
    for (const ShownCase& c : cases) {
        const std::vector<Host> frames = c.alpha ? spriteFrames(32, 20, 12) : noise.frames;
        const uint32_t width = c.alpha ? 32 : noise.width;
        const uint32_t height = c.alpha ? 20 : noise.height;
        Flickerloom encoder;
        encoder.setDelay(30);
        if (c.lossy >= 0) {
            encoder.setOptimize(true);
            encoder.setLossy(c.lossy);
            encoder.setAlpha(c.alpha);
        }
        encoder.start();
        for (const Host& frame : frames) encoder.addFrame(frame.data(), width * height, width, height);
        encoder.finish();
        const std::string gif = encoder.getStream()->str();

        const DecodedGif decoded = decodeGif(gif);
        ASSERT_TRUE(decoded.ok) << c.name << ": " << decoded.error;
        if (c.alpha) {
            // Guards the test's own input: unless some frame uses disposal 2, a match would say
            // nothing about clearing.
            bool clears = false;
            for (const DecodedFrame& frame : decoded.frames) clears |= frame.disposal == 2;
            EXPECT_TRUE(clears) << c.name << ": no frame clears what it leaves, so disposal goes untried";
        }
        const std::vector<ShownFrame> want = compositeGif(decoded);
        ShownFrames have(gif);
        size_t k = 0;
        // Each next() moves on by one frame, and delay() and screen() then describe it. k is
        // declared outside the loop because its final value must equal the number of frames.
        for (; have.next(); ++k) {
            // Stops the test before a surplus frame could index past the end of the expected list.
            ASSERT_LT(k, want.size()) << c.name;
            EXPECT_EQ(have.delay(), want[k].delay) << c.name << ", frame " << k;
            EXPECT_TRUE(have.screen() == want[k].pixels) << c.name << ", frame " << k;
        }
        // next() also returns false on broken data, so the end of the loop alone does not show
        // that the whole GIF was read.
        EXPECT_FALSE(have.damaged()) << c.name;
        EXPECT_EQ(k, want.size()) << c.name;
    }
}

TEST(ShownFrames, DamageIsSaidNotShown) {
    Flickerloom encoder;
    encoder.start();
    const Host frame = panningNoise(1, 8, 8).frames.front();
    encoder.addFrame(frame.data(), 64, 8, 8);
    encoder.finish();
    const std::string gif = encoder.getStream()->str();
    // The cuts fall inside the signature, shortly after the 13 bytes of header and screen
    // descriptor, midway, and 3 bytes from the end, which removes the trailer, the empty block
    // before it and one more byte.
    for (size_t cut : {size_t{3}, size_t{20}, gif.size() / 2, gif.size() - 3}) {
        const std::string damaged = gif.substr(0, cut);
        ShownFrames shown(damaged);
        // Frames before the cut may still be shown, so the loop runs to the end before damage is
        // asked about.
        while (shown.next()) {
        }
        EXPECT_TRUE(shown.damaged()) << "cut at " << cut << " of " << gif.size();
    }
}

}  // namespace
