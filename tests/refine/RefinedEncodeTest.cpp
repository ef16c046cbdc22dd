// Whole GIFs in the refined mode (Flickerloom::setRefine): the same bytes on
// every path, thread count and kernel set; 0 steps writes the exact mode's
// bytes; each frame carries the palette and indices that the refinement
// gives its pixels, read back with giflib; and every block but the colour
// tables and image data stays as in the exact mode.

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "GifDecode.h"
#include "KernelDiff.h"
#include "SyntheticImages.h"
#include "encoder/Flickerloom.h"
#include "encoder/QuantizedFrame.h"
#include "quantizer/NeuQuant.h"
#include "quantizer/PaletteRefiner.h"

namespace {

using synthetic::Picture;
using Host = std::vector<uint8_t>;

// 96 x 64 gives 6144 pixels. The frame buffers must hold that many, because kPixels is passed
// along as the count and also bounds the loop in squaredError.
constexpr int kWidth = 96;
constexpr int kHeight = 64;
constexpr uint32_t kPixels = kWidth * kHeight;

// Each picture gets the next seed, so the two Photo frames are asked for with seeds 1 and 5.
std::vector<Host> testFrames() {
    std::vector<Host> frames;
    uint64_t seed = 1;
    for (Picture picture : {Picture::Photo, Picture::Gradient, Picture::FewColours, Picture::Noise, Picture::Photo}) {
        frames.push_back(synthetic::hostFrame(picture, kWidth, kHeight, seed++));
    }
    return frames;
}

// The fields are filled by position in the cases of the last test, so a new or moved field changes
// what those rows mean. The defaults other than refine must also give the bytes of an encoder
// whose setters were not called, since ZeroStepsWriteTheExactModesBytes compares the two.
struct Settings {
    int32_t refine = 4;
    int32_t quality = 10;
    // Packed as 0xRRGGBB; 0 stands for no transparent colour in these tests.
    uint32_t transparent = 0;
    int32_t dispose = -1;
    int32_t delayMs = 0;
};

// Runs before start() on both encoding paths. The repeat count is fixed at 0 here, and the
// hand-built encoder in the zero steps test sets the same, so that the streams can be compared
// byte for byte.
void applySettings(Flickerloom& encoder, const Settings& settings) {
    encoder.setRefine(settings.refine);
    encoder.setQuality(settings.quality);
    encoder.setTransparent(settings.transparent);
    encoder.setDispose(settings.dispose);
    encoder.setDelay(settings.delayMs);
    encoder.setRepeat(0);
}

std::string encodeWithAddFrame(const std::vector<Host>& frames, const Settings& settings) {
    Flickerloom encoder;
    applySettings(encoder, settings);
    encoder.start();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns a string.
    for (const Host& frame : frames) EXPECT_TRUE(encoder.addFrame(frame.data(), kPixels, kWidth, kHeight));
    encoder.finish();
    return encoder.getStream()->str();
}

// Frame i quantised on thread i % threads, then all written in order.
std::string encodeOnThreads(const std::vector<Host>& frames, const Settings& settings, unsigned threads) {
    // Sized in full before any thread starts, so the elements never move. Each worker touches only
    // its own: with 5 frames and 4 threads, worker 0 takes frames 0 and 4 and the others one each,
    // and no lock is needed.
    std::vector<QuantizedFrame> quantized(frames.size());
    std::vector<std::thread> workers;
    for (unsigned worker = 0; worker < threads; ++worker) {
        // The worker number is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined before the function
        // returns.
        workers.emplace_back([&, worker] {
            for (size_t i = worker; i < frames.size(); i += threads) {
                EXPECT_TRUE(quantized[i].quantize(frames[i].data(), kPixels, settings.quality, settings.refine));
            }
        });
    }
    // The join has to come before the frames are read below, as it is the only thing that orders
    // the workers' writes before those reads.
    for (std::thread& worker : workers) worker.join();
    Flickerloom encoder;
    applySettings(encoder, settings);
    encoder.start();
    for (QuantizedFrame& frame : quantized) EXPECT_TRUE(encoder.addQuantizedFrame(frame, kWidth, kHeight));
    encoder.finish();
    return encoder.getStream()->str();
}

// Gives "" for equal streams, so that a failed test prints sizes and an offset instead of two
// binary GIFs. When one stream is the start of the other, the offset is the shorter length: "abc"
// against "abcd" reports byte 3.
std::string firstDifference(const std::string& have, const std::string& want) {
    if (have == want) return "";
    size_t at = 0;
    while (at < have.size() && at < want.size() && have[at] == want[at]) ++at;
    return "have " + std::to_string(have.size()) + " bytes, want " + std::to_string(want.size()) +
           "; first difference at byte " + std::to_string(at);
}

TEST(RefinedMode, ZeroStepsWriteTheExactModesBytes) {
    const std::vector<Host> frames = testFrames();
    // setRefine is not called on this encoder, so the test also pins the exact mode as the
    // default.
    Flickerloom exact;
    exact.setRepeat(0);
    exact.start();
    for (const Host& frame : frames) exact.addFrame(frame.data(), kPixels, kWidth, kHeight);
    exact.finish();
    const std::string want = exact.getStream()->str();
    for (int32_t steps : {0, -1, -100}) {
        SCOPED_TRACE("setRefine(" + std::to_string(steps) + ")");
        Settings settings;
        settings.refine = steps;
        EXPECT_EQ(firstDifference(encodeWithAddFrame(frames, settings), want), "");
        EXPECT_EQ(firstDifference(encodeOnThreads(frames, settings, 2), want), "");
    }
}

TEST(RefinedMode, StepsAboveTheLimitAreTheLimit) {
    const std::vector<Host> frames = testFrames();
    Settings most;
    most.refine = kMaxRefineSteps;
    Settings beyond;
    beyond.refine = 1000;
    EXPECT_EQ(firstDifference(encodeWithAddFrame(frames, beyond), encodeWithAddFrame(frames, most)), "");
}

TEST(RefinedMode, SameBytesOnEveryPathThreadCountAndKernelSet) {
    const std::vector<Host> frames = testFrames();
    Settings transparent;
    transparent.transparent = 0x20A040;
    for (const Settings& settings : {Settings{}, transparent}) {
        SCOPED_TRACE(settings.transparent ? "with a transparent colour" : "opaque");
        // Encoded before the plain path is forced, so it is the reference for the thread counts
        // and for the plain path alike.
        const std::string want = encodeWithAddFrame(frames, settings);
        for (unsigned threads : {1u, 4u}) {
            SCOPED_TRACE(std::to_string(threads) + " threads");
            EXPECT_EQ(firstDifference(encodeOnThreads(frames, settings, threads), want), "");
        }
        // In force until the end of this loop pass, so the next settings get their reference
        // without it again.
        const kerneldiff::PlainPath plain;
        SCOPED_TRACE("plain path forced");
        EXPECT_EQ(firstDifference(encodeWithAddFrame(frames, settings), want), "");
        EXPECT_EQ(firstDifference(encodeOnThreads(frames, settings, 4), want), "");
    }
}

uint64_t squaredError(const Host& host, const DecodedFrame& frame) {
    uint64_t error = 0;
    for (uint32_t p = 0; p < kPixels; ++p) {
        for (int c = 0; c < 3; ++c) {
            // Host pixels take four bytes, and the colour is in the last three, hence the + 1.
            // Palette entries take three.
            const int64_t difference = int64_t{host[4 * p + 1 + c]} - frame.palette[3 * frame.indices[p] + c];
            error += static_cast<uint64_t>(difference * difference);
        }
    }
    return error;
}

// Each frame's colour table and indices, as giflib reads them, are what the
// trained palette refined on the plain path gives the frame's pixels, and
// never map the frame worse than the exact mode does.
TEST(RefinedMode, FramesCarryTheRefinedPaletteAndItsNearestIndices) {
    const std::vector<Host> frames = testFrames();
    for (int32_t steps : {1, 4}) {
        SCOPED_TRACE(std::to_string(steps) + " steps");
        Settings refined;
        refined.refine = steps;
        Settings exact;
        exact.refine = 0;
        const DecodedGif have = decodeGif(encodeWithAddFrame(frames, refined));
        const DecodedGif exactGif = decodeGif(encodeWithAddFrame(frames, exact));
        ASSERT_TRUE(have.ok) << have.error;
        ASSERT_TRUE(exactGif.ok) << exactGif.error;
        ASSERT_EQ(have.frames.size(), frames.size());
        for (size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const std::vector<uint8_t> rgb = synthetic::rgbFromHost(frames[i]);
            NeuQuant quantizer(rgb.data(), rgb.size(), refined.quality);
            // A malloc'd table of 768 bytes that this test must free. The refinement below
            // rewrites it in place, so it is compared first and freed after.
            uint8_t* table = quantizer.process();
            ASSERT_NE(table, nullptr);
            std::vector<uint8_t> indices(kPixels);
            bool used[256] = {};
            refinePaletteWith(nullptr, rgb.data(), kPixels, steps, table, indices.data(), used);
            const DecodedFrame& frame = have.frames[i];
            EXPECT_EQ(frame.palette, std::vector<uint8_t>(table, table + 768)) << "colour table";
            EXPECT_EQ(frame.indices, indices) << "indices";
            std::free(table);
            const uint64_t error = squaredError(frames[i], frame);
            const uint64_t exactError = squaredError(frames[i], exactGif.frames[i]);
            EXPECT_LE(error, exactError) << "have a squared error of " << error << ", want at most the exact mode's "
                                         << exactError;
        }
    }
}

// The nearest entry by squared distance, the lowest on ties, among those
// that some pixel of this or an earlier frame was given.
int nearestUsedEntry(const DecodedGif& gif, size_t frame, uint32_t colour) {
    bool used[256] = {};
    for (size_t i = 0; i <= frame; ++i) {
        for (uint8_t index : gif.frames[i].indices) used[index] = true;
    }
    const std::vector<uint8_t>& palette = gif.frames[frame].palette;
    int best = 0;
    // Above the largest possible distance, 3 x 255 x 255 = 195075, so the first used entry is
    // always taken.
    int bestDistance = 1 << 30;
    for (int k = 0; k < 256; ++k) {
        const int r = palette[3 * k] - static_cast<int>(colour >> 16);
        const int g = palette[3 * k + 1] - static_cast<int>((colour >> 8) & 0xFF);
        const int b = palette[3 * k + 2] - static_cast<int>(colour & 0xFF);
        // The strict comparison keeps the lowest index on a tie. The flags span frames but the
        // distances use this frame's palette: an index given only in frame 0 still competes in
        // frame 2, with the colour it has there.
        if (used[k] && r * r + g * g + b * b < bestDistance) {
            bestDistance = r * r + g * g + b * b;
            best = k;
        }
    }
    return best;
}

TEST(RefinedMode, TransparencyDisposalAndDelaysStayAsInTheExactMode) {
    const std::vector<Host> frames = testFrames();
    const Settings cases[] = {
        {4, 10, 0x20A040, -1, 70},
        {4, 10, 0x20A040, 1, 0},
        {4, 1, 0, 3, 250},
        {16, 30, 0xFFFFFF, -1, 10},
    };
    for (const Settings& refined : cases) {
        SCOPED_TRACE("transparent " + std::to_string(refined.transparent) + ", dispose " +
                     std::to_string(refined.dispose) + ", delay " + std::to_string(refined.delayMs));
        // Differs from the refined settings in the step count alone, so a mismatch below comes
        // from the refinement.
        Settings exact = refined;
        exact.refine = 0;
        const DecodedGif have = decodeGif(encodeWithAddFrame(frames, refined));
        const DecodedGif want = decodeGif(encodeWithAddFrame(frames, exact));
        ASSERT_TRUE(have.ok) << have.error;
        ASSERT_TRUE(want.ok) << want.error;
        EXPECT_EQ(have.screenWidth, want.screenWidth);
        EXPECT_EQ(have.screenHeight, want.screenHeight);
        EXPECT_EQ(have.loopCount, want.loopCount);
        // Stops the test on a mismatch, since the loop indexes both lists with the same i.
        ASSERT_EQ(have.frames.size(), want.frames.size());
        for (size_t i = 0; i < have.frames.size(); ++i) {
            SCOPED_TRACE("frame " + std::to_string(i));
            const DecodedFrame& frame = have.frames[i];
            EXPECT_EQ(frame.hasLocalPalette, want.frames[i].hasLocalPalette);
            EXPECT_EQ(frame.delay, want.frames[i].delay);
            EXPECT_EQ(frame.disposal, want.frames[i].disposal);
            // Only whether there is a transparent index is compared, because the two modes have
            // different palettes and may pick different entries. The entry itself is checked
            // against this GIF's own palette below.
            EXPECT_EQ(frame.transparentIndex >= 0, want.frames[i].transparentIndex >= 0);
            if (refined.transparent != 0) {
                EXPECT_EQ(frame.transparentIndex, nearestUsedEntry(have, i, refined.transparent));
            }
        }
    }
}

}  // namespace
