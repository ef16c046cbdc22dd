// Frames quantised apart from the encoder (QuantizedFrame), on other threads
// and ahead of time, then written in order with addQuantizedFrame, must give
// the bytes that addFrame gives the same pixels and settings, and be refused
// in the same cases without a byte written.

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "../core/Images.h"
#include "../core/Probes.h"
#include "encoder/Flickerloom.h"
#include "encoder/QuantizedFrame.h"

namespace {

using Host = std::vector<uint8_t>;

struct Clip {
    const char* name;
    int width;
    int height;
    std::vector<Host> frames;
    int32_t quality;
    // Called before each frame; settings may change from frame to frame.
    std::function<void(Flickerloom&, size_t frame)> settings;
    // Applied once before start: a fixed screen smaller than the frames.
    std::function<void(Flickerloom&)> setup = [](Flickerloom&) {};
    bool plainKernels = false;
};

void PrintTo(const Clip& clip, std::ostream* out) { *out << clip.name; }

enum class Path { AddFrame, Quantized, QuantizedAndCoded, QuantizedOnThreads, QuantizedWithOneScratch };

const char* pathName(Path path) {
    switch (path) {
        case Path::AddFrame: return "addFrame";
        case Path::Quantized: return "addQuantizedFrame";
        case Path::QuantizedAndCoded: return "addQuantizedFrame with image data";
        case Path::QuantizedOnThreads: return "addQuantizedFrame, quantised on threads";
        case Path::QuantizedWithOneScratch: return "addQuantizedFrame, every frame quantised with one scratch";
    }
    return "";
}

// Quantises every frame up front, on one thread per frame when asked: no
// frame depends on another until it is written.
std::vector<QuantizedFrame> quantizeAll(const Clip& clip, Path path) {
    std::vector<QuantizedFrame> quantized(clip.frames.size());
    QuantizedFrame::Scratch scratch;
    const auto quantizeOne = [&](size_t i) {
        const uint32_t pixelCount = static_cast<uint32_t>(clip.frames[i].size() / 4);
        QuantizedFrame frame;
        const bool done = path == Path::QuantizedWithOneScratch
                              ? frame.quantize(clip.frames[i].data(), pixelCount, clip.quality, 0, scratch)
                              : frame.quantize(clip.frames[i].data(), pixelCount, clip.quality);
        EXPECT_TRUE(done) << "frame " << i;
        if (path != Path::Quantized) {
            EXPECT_TRUE(frame.encodeImageData(clip.width, clip.height)) << "frame " << i;
        }
        quantized[i] = std::move(frame);
    };
    if (path == Path::QuantizedOnThreads) {
        std::vector<std::thread> threads;
        for (size_t i = clip.frames.size(); i-- > 0;) threads.emplace_back(quantizeOne, i);
        for (std::thread& thread : threads) thread.join();
    } else {
        for (size_t i = 0; i < clip.frames.size(); ++i) quantizeOne(i);
    }
    return quantized;
}

// Two animations on one encoder, so that the palette flags carried from the
// first shape the transparent index of the second.
std::string encode(const Clip& clip, Path path) {
    std::unique_ptr<PlainKernelsScope> plain;
    if (clip.plainKernels) plain = std::make_unique<PlainKernelsScope>();
    Flickerloom encoder;
    encoder.setQuality(clip.quality);
    clip.setup(encoder);
    std::string bytes;
    for (int animation = 0; animation < 2; ++animation) {
        std::vector<QuantizedFrame> quantized;
        if (path != Path::AddFrame) quantized = quantizeAll(clip, path);
        encoder.start();
        for (size_t i = 0; i < clip.frames.size(); ++i) {
            clip.settings(encoder, i);
            const uint32_t width = static_cast<uint32_t>(clip.width);
            const uint32_t height = static_cast<uint32_t>(clip.height);
            if (path == Path::AddFrame) {
                const uint32_t pixelCount = static_cast<uint32_t>(clip.frames[i].size() / 4);
                EXPECT_TRUE(encoder.addFrame(clip.frames[i].data(), pixelCount, width, height)) << "frame " << i;
            } else {
                EXPECT_TRUE(encoder.addQuantizedFrame(quantized[i], width, height)) << "frame " << i;
                EXPECT_FALSE(quantized[i].isQuantized()) << "frame " << i << " is taken by the encoder";
            }
        }
        encoder.finish();
        bytes += encoder.getStream()->str();
    }
    return bytes;
}

std::vector<Host> hostFrames(const std::vector<Rgb>& images) {
    std::vector<Host> frames;
    for (const Rgb& image : images) frames.push_back(hostFrame(image, static_cast<uint8_t>(frames.size() * 37)));
    return frames;
}

void keep(Flickerloom&, size_t) {}

const Clip kClips[] = {
    {"one_pixel", 1, 1,
     hostFrames({solidImage(1, 1, 200, 10, 10), solidImage(1, 1, 0, 0, 0), solidImage(1, 1, 200, 10, 10)}), 10,
     [](Flickerloom& e, size_t) { e.setTransparent(0xC80A0A); }},
    {"odd_noise_best_quality", 7, 5, hostFrames({noiseImage(7, 5, 1), noiseImage(7, 5, 2)}), 1, keep},
    {"noise_sampled", 67, 45, hostFrames({noiseImage(67, 45, 3), noiseImage(67, 45, 4), noiseImage(67, 45, 5)}), 10,
     [](Flickerloom& e, size_t) { e.setRepeat(0); }},
    {"gradient_coarse_delays_change", 61, 37,
     hostFrames({gradientImage(61, 37), noiseImage(61, 37, 6), gradientImage(61, 37)}), 30,
     [](Flickerloom& e, size_t frame) { e.setDelay(static_cast<int32_t>(40 + 30 * frame)); }},
    // The transparent colour and the disposal change mid-clip; the index
    // comes from entries that earlier frames used.
    {"few_colours_transparency_changes", 33, 17,
     hostFrames({fewColourImage(33, 17), solidImage(33, 17, 20, 160, 60), noiseImage(33, 17, 7),
                 fewColourImage(33, 17)}),
     10,
     [](Flickerloom& e, size_t frame) {
         e.setTransparent(frame < 2 ? 0x1EA03C : 0xFA0000);
         if (frame == 2) e.setDispose(1);
         e.setRepeat(3);
     }},
    // Frames bigger than the fixed screen: the data coded for the frame's
    // own size does not fit the screen and must not be used.
    {"frames_larger_than_the_screen", 12, 12,
     hostFrames({noiseImage(12, 12, 8), gradientImage(12, 12)}), 10, keep,
     [](Flickerloom& e) { e.setSize(10, 9); }},
    {"plain_kernels", 40, 30, hostFrames({noiseImage(40, 30, 9), fewColourImage(40, 30)}), 10,
     [](Flickerloom& e, size_t) { e.setTransparent(0xFF000000u); }, [](Flickerloom&) {}, true},
};

class QuantizedFramePaths : public ::testing::TestWithParam<Clip> {};

TEST_P(QuantizedFramePaths, GiveTheBytesOfAddFrame) {
    const Clip& clip = GetParam();
    const std::string want = encode(clip, Path::AddFrame);
    ASSERT_GT(want.size(), 800u);
    for (Path path : {Path::Quantized, Path::QuantizedAndCoded, Path::QuantizedOnThreads,
                      Path::QuantizedWithOneScratch}) {
        SCOPED_TRACE(pathName(path));
        const std::string have = encode(clip, path);
        size_t firstDifference = 0;
        while (firstDifference < have.size() && firstDifference < want.size() &&
               have[firstDifference] == want[firstDifference]) {
            ++firstDifference;
        }
        EXPECT_TRUE(have == want) << "have " << have.size() << " bytes, want " << want.size()
                                  << " (addFrame); first difference at byte " << firstDifference;
    }
}

INSTANTIATE_TEST_SUITE_P(Clips, QuantizedFramePaths, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<Clip>& info) { return std::string(info.param.name); });

struct Refusal {
    const char* name;
    // Brings the encoder to the state in which the frame comes.
    std::function<void(Flickerloom&)> prepare;
    int width;
    int height;
    // Pixels the frame brings.
    int pixelCount;
    bool quantized = true;
    bool message = false;
};

void PrintTo(const Refusal& refusal, std::ostream* out) { *out << refusal.name; }

void started(Flickerloom& e) { e.start(); }

const Refusal kRefusals[] = {
    {"before_start", [](Flickerloom&) {}, 4, 4, 16, true, true},
    {"after_finish", [](Flickerloom& e) { e.start(), e.finish(); }, 4, 4, 16, true, true},
    {"fewer_pixels_than_the_frame_size", started, 4, 4, 15},
    {"fewer_pixels_than_the_fixed_screen", [](Flickerloom& e) { e.setSize(8, 8), e.start(); }, 4, 4, 16},
    {"screen_beyond_the_gif_limit", started, 65536, 1, 65536},
    {"never_quantised", started, 4, 4, 16, false},
};

class QuantizedFrameRefusal : public ::testing::TestWithParam<Refusal> {};

TEST_P(QuantizedFrameRefusal, WritesNothingAndKeepsTheFrame) {
    const Refusal& refusal = GetParam();
    const Host pixels = hostFrame(noiseImage(refusal.pixelCount, 1, 10));
    QuantizedFrame frame;
    if (refusal.quantized) {
        ASSERT_TRUE(frame.quantize(pixels.data(), static_cast<uint32_t>(refusal.pixelCount), 10));
    }
    Flickerloom encoder;
    refusal.prepare(encoder);
    const std::string streamBefore = encoder.getStream()->str();
    const std::string fieldsBefore = FlickerloomProbe::fields(encoder);

    testing::internal::CaptureStderr();
    const bool added = encoder.addQuantizedFrame(frame, static_cast<uint32_t>(refusal.width),
                                                 static_cast<uint32_t>(refusal.height));
    const std::string message = testing::internal::GetCapturedStderr();

    EXPECT_FALSE(added);
    EXPECT_EQ(encoder.getStream()->str(), streamBefore) << "a refused frame writes nothing";
    EXPECT_EQ(FlickerloomProbe::fields(encoder), fieldsBefore);
    EXPECT_EQ(frame.isQuantized(), refusal.quantized) << "a refused frame stays the caller's";
    EXPECT_EQ(message, refusal.message ? "Please call start method before calling addFrame" : "");

    // addFrame refuses the same frame.
    Flickerloom plain;
    refusal.prepare(plain);
    testing::internal::CaptureStderr();
    const bool plainAdded = plain.addFrame(pixels.data(), static_cast<uint32_t>(refusal.pixelCount),
                                           static_cast<uint32_t>(refusal.width), static_cast<uint32_t>(refusal.height));
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(plainAdded, !refusal.quantized) << "addFrame's verdict on the same pixels";
}

INSTANTIATE_TEST_SUITE_P(Cases, QuantizedFrameRefusal, ::testing::ValuesIn(kRefusals),
                         [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

// One scratch lent to frames that need more room, then less, then more
// again gives each the colour table and indices of a scratch of its own,
// also when the palette is refined, which reads the pixels from it too.
TEST(QuantizedFrame, OneScratchServesFramesOfEverySize) {
    struct Case {
        const char* name;
        Host pixels;
        int width;
        int height;
        int32_t refineSteps;
    };
    const Case cases[] = {
        {"small", hostFrame(noiseImage(9, 7, 12)), 9, 7, 0},
        {"larger", hostFrame(gradientImage(70, 41)), 70, 41, 0},
        {"smaller_refined", hostFrame(fewColourImage(20, 11)), 20, 11, 2},
        {"largest_refined", hostFrame(noiseImage(83, 50, 13)), 83, 50, 1},
    };
    QuantizedFrame::Scratch scratch;
    for (const Case& frameCase : cases) {
        SCOPED_TRACE(frameCase.name);
        const auto pixelCount = static_cast<uint32_t>(frameCase.width * frameCase.height);
        const auto width = static_cast<uint32_t>(frameCase.width);
        const auto height = static_cast<uint32_t>(frameCase.height);
        std::string bytes[2];
        for (int lent = 0; lent < 2; ++lent) {
            QuantizedFrame frame;
            ASSERT_TRUE(lent ? frame.quantize(frameCase.pixels.data(), pixelCount, 10, frameCase.refineSteps, scratch)
                             : frame.quantize(frameCase.pixels.data(), pixelCount, 10, frameCase.refineSteps));
            Flickerloom encoder;
            encoder.start();
            ASSERT_TRUE(encoder.addQuantizedFrame(frame, width, height));
            encoder.finish();
            bytes[lent] = encoder.getStream()->str();
        }
        EXPECT_TRUE(bytes[1] == bytes[0]) << "have " << bytes[1].size() << " bytes with the lent scratch, want the "
                                          << bytes[0].size() << " bytes of a scratch of its own";
    }
}

TEST(QuantizedFrame, RefusesWhatNoScreenCouldTake) {
    const Host pixels = hostFrame(noiseImage(6, 4, 11));
    QuantizedFrame frame;
    EXPECT_FALSE(frame.encodeImageData(6, 4)) << "not quantised yet";
    EXPECT_FALSE(frame.quantize(pixels.data(), 0, 10)) << "no pixels";
    EXPECT_FALSE(frame.quantize(pixels.data(), 1431655766u, 10)) << "an RGB buffer beyond 32 bits";
    ASSERT_TRUE(frame.quantize(pixels.data(), 24, 10));
    struct {
        int32_t width, height;
        bool ok;
    } sizes[] = {{6, 4, true}, {6, 5, false}, {0, 4, false}, {6, 0, false}, {-6, -4, false},
                 {65536, 0, false}, {24, 1, true}, {1, 24, true}, {25, 1, false}};
    for (const auto& size : sizes) {
        EXPECT_EQ(frame.encodeImageData(size.width, size.height), size.ok)
            << "coding a " << size.width << "x" << size.height << " screen from 24 pixels";
    }
    EXPECT_TRUE(frame.isQuantized()) << "a refused coding keeps the quantised frame";
    EXPECT_EQ(frame.pixelCount(), 24u);
}

}  // namespace
