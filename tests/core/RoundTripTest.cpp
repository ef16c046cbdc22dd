/*
 * Takes synthetic images through the encoder and back: each is laid out as host pixels, added to a
 * `Flickerloom`, finished, and the stream's bytes are decoded with `decodeGif`. The decoded
 * palette and indices are held against `quantizeReference`, which works from the same image
 * without the encoder's stream. One test encodes lone frames of several sizes and qualities, the
 * other a single animation whose delay, transparency and disposal change between frames.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "GifDecode.h"
#include "Images.h"
#include "encoder/Flickerloom.h"

namespace {

// The host frame has four bytes per pixel and `addFrame` takes a pixel count, hence the division
// by 4. The checks are EXPECT because gtest's ASSERT macros can't be used in a function that
// returns a value.
std::string encodeOneFrame(const Rgb& rgb, uint32_t width, uint32_t height, int32_t quality) {
    Flickerloom encoder;
    encoder.setQuality(quality);
    encoder.start();
    const std::vector<uint8_t> host = hostFrame(rgb);
    EXPECT_TRUE(encoder.addFrame(host.data(), static_cast<uint32_t>(host.size() / 4), width, height));
    EXPECT_TRUE(encoder.finish());
    return encoder.getStream()->str();
}

// Compares indices and palette bytes, not the resulting colours, so a pixel that reaches the same
// colour through another entry still fails.
void expectFrame(const DecodedFrame& frame, const Quantized& want, int width, int height) {
    EXPECT_EQ(frame.left, 0);
    EXPECT_EQ(frame.top, 0);
    EXPECT_EQ(frame.width, width);
    EXPECT_EQ(frame.height, height);
    EXPECT_EQ(hex(asBytes(frame.palette)), hex(asBytes(want.table)));
    // Fatal, since the loop below indexes both vectors by the reference's size.
    ASSERT_EQ(frame.indices.size(), want.indices.size());
    size_t differing = 0;
    for (size_t i = 0; i < want.indices.size(); ++i) {
        // `differing` grows only on a mismatch, because && skips the increment when the indices
        // agree. With 12 wrong pixels the first five are named and the check after the loop
        // reports 12.
        if (frame.indices[i] != want.indices[i] && ++differing <= 5) {
            ADD_FAILURE() << "pixel " << i << ": have index " << int(frame.indices[i]) << ", want "
                          << int(want.indices[i]);
        }
    }
    EXPECT_EQ(differing, 0u);
}

TEST(RoundTrip, SingleFramesDecodeToTheirPaletteAndIndices) {
    struct Case {
        const char* name;
        Rgb rgb;
        int width;
        int height;
        int32_t quality;
    };
    const std::vector<Case> cases = {
        {"1x1 one colour", solidImage(1, 1, 200, 10, 90), 1, 1, 10},
        {"7x3 noise", noiseImage(7, 3, 1), 7, 3, 10},
        {"640x360 gradient", gradientImage(640, 360), 640, 360, 10},
        {"33x17 few colours", fewColourImage(33, 17), 33, 17, 10},
        {"101x1 black", solidImage(101, 1, 0, 0, 0), 101, 1, 10},
        {"1x97 noise", noiseImage(1, 97, 2), 1, 97, 10},
        {"250x200 noise, quality 1", noiseImage(250, 200, 3), 250, 200, 1},
        {"123x45 gradient, quality 30", gradientImage(123, 45), 123, 45, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const DecodedGif gif = decodeGif(encodeOneFrame(c.rgb, c.width, c.height, c.quality));
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.screenWidth, c.width);
        EXPECT_EQ(gif.screenHeight, c.height);
        EXPECT_TRUE(gif.hasGlobalPalette);
        // No repeat was set, and the decoder is expected to report that as -1.
        EXPECT_EQ(gif.loopCount, -1);
        ASSERT_EQ(gif.frames.size(), 1u);
        const DecodedFrame& frame = gif.frames[0];
        EXPECT_FALSE(frame.hasLocalPalette);
        EXPECT_TRUE(frame.hasControl);
        EXPECT_EQ(frame.delay, 0);
        EXPECT_EQ(frame.disposal, 0);
        EXPECT_EQ(frame.transparentIndex, -1);
        expectFrame(frame, quantizeReference(c.rgb, c.quality), c.width, c.height);
    }
}

// Settings change between frames: each frame reads them as they stand when
// it is added.
TEST(RoundTrip, AnimationKeepsEveryFramesSettings) {
    const int width = 48;
    const int height = 32;
    struct Step {
        const char* name;
        Rgb rgb;
        int32_t delayMs;
        uint32_t transparent;  // 0: none
        int32_t dispose;       // -1: automatic
        int wantDelay;
        int wantDisposal;
    };
    // Delays are set in milliseconds and read back in hundredths: 250 becomes 25. Automatic
    // disposal is expected as 0 without a transparent colour and 2 with one, while the last step's
    // explicit 1 wins although a transparent colour is set.
    const std::vector<Step> steps = {
        {"gradient", gradientImage(width, height), 40, 0, -1, 4, 0},
        {"noise", noiseImage(width, height, 9), 100, 0, -1, 10, 0},
        {"few colours, transparent red", fewColourImage(width, height), 100, 0xE61E1E, -1, 10, 2},
        {"one colour, disposal 1", solidImage(width, height, 20, 160, 60), 250, 0xE61E1E, 1, 25, 1},
    };
    Flickerloom encoder;
    encoder.setRepeat(3);
    encoder.start();
    for (const Step& step : steps) {
        encoder.setDelay(step.delayMs);
        encoder.setTransparent(step.transparent);
        encoder.setDispose(step.dispose);
        const std::vector<uint8_t> host = hostFrame(step.rgb);
        ASSERT_TRUE(encoder.addFrame(host.data(), static_cast<uint32_t>(host.size() / 4), width, height)) << step.name;
    }
    ASSERT_TRUE(encoder.finish());

    const DecodedGif gif = decodeGif(encoder.getStream()->str());
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_EQ(gif.screenWidth, width);
    EXPECT_EQ(gif.screenHeight, height);
    EXPECT_EQ(gif.loopCount, 3);
    ASSERT_EQ(gif.frames.size(), steps.size());
    // Lives outside the loop on purpose: the used entries add up over the frames, so the expected
    // transparent index may be an entry that only an earlier frame used.
    std::vector<bool> used(256);
    for (size_t i = 0; i < steps.size(); ++i) {
        const Step& step = steps[i];
        SCOPED_TRACE(step.name);
        // The encoder above never gets `setQuality`, so the 10 here has to match its default.
        const Quantized want = quantizeReference(step.rgb, 10);
        markUsed(used, want.indices);
        const DecodedFrame& frame = gif.frames[i];
        // The first frame uses the global palette; each later one brings its own.
        EXPECT_EQ(frame.hasLocalPalette, i > 0);
        EXPECT_EQ(frame.delay, step.wantDelay);
        EXPECT_EQ(frame.disposal, step.wantDisposal);
        EXPECT_EQ(frame.transparentIndex, step.transparent ? nearestUsedEntry(want.table, used, step.transparent) : -1);
        expectFrame(frame, want, width, height);
    }
}

}  // namespace
