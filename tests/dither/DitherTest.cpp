// Dithering, judged by what a decoder shows: GIFs are decoded with giflib
// and composited by the tests' own code, then compared with the source after
// a blur of about a pixel, as the eye sees them; still pixels must stay
// still, and every path must give the same bytes.

#include <cmath>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Compositor.h"
#include "GifDecode.h"
#include "encoder/Flickerloom.h"
#include "encoder/Kernels.h"
#include "encoder/QuantizedFrame.h"
#include "quantizer/Dither.h"

namespace {

using Host = std::vector<uint8_t>;  // an ignored byte, then red, green, blue a pixel

struct Clip {
    int width = 0;
    int height = 0;
    std::vector<Host> frames;
};

void setPixel(Host& host, int width, int x, int y, uint32_t rgb) {
    uint8_t* p = &host[4 * (static_cast<size_t>(y) * width + x)];
    p[0] = 255;
    p[1] = static_cast<uint8_t>(rgb >> 16);
    p[2] = static_cast<uint8_t>(rgb >> 8);
    p[3] = static_cast<uint8_t>(rgb);
}

uint32_t hostColor(const Host& host, size_t pixel) {
    return static_cast<uint32_t>(host[4 * pixel + 1] << 16 | host[4 * pixel + 2] << 8 | host[4 * pixel + 3]);
}

// A smooth two-way gradient with more colours than a palette holds, and a
// small dark box moving over it from the second frame on.
Clip gradientWithBox(int frames, int width = 96, int height = 64) {
    Clip clip{width, height, {}};
    for (int f = 0; f < frames; ++f) {
        Host host(4 * static_cast<size_t>(width) * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                const auto r = static_cast<uint32_t>(40 + x * 180 / width);
                const auto g = static_cast<uint32_t>(30 + y * 200 / height);
                const auto b = static_cast<uint32_t>(90 + (x + y) * 60 / (width + height));
                setPixel(host, width, x, y, r << 16 | g << 8 | b);
            }
        }
        for (int y = 20; f > 0 && y < 26; ++y) {
            for (int x = 4 * f; x < 4 * f + 6; ++x) setPixel(host, width, x, y, 0x101010);
        }
        clip.frames.push_back(host);
    }
    return clip;
}

struct Options {
    int mode = 0;
    int strength = kDitherStrengthUnit;
    bool optimize = false;
    int refine = 0;
    bool callSetDither = true;
};

std::string encode(const Clip& clip, const Options& options) {
    Flickerloom encoder;
    encoder.setRepeat(0);
    encoder.setDelay(100);
    encoder.setRefine(options.refine);
    if (options.callSetDither) encoder.setDither(options.mode, options.strength);
    encoder.setOptimize(options.optimize);
    encoder.start();
    const auto pixels = static_cast<uint32_t>(clip.width * clip.height);
    for (const Host& frame : clip.frames) {
        EXPECT_TRUE(encoder.addFrame(frame.data(), pixels, static_cast<uint32_t>(clip.width),
                                     static_cast<uint32_t>(clip.height)));
    }
    encoder.finish();
    return encoder.getStream()->str();
}

std::vector<std::vector<uint32_t>> shownFrames(const std::string& gif, size_t count) {
    const DecodedGif decoded = decodeGif(gif);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    return screensAtFrameStarts(compositeGif(decoded), count, decoded.frames.empty() ? 0 : decoded.frames[0].delay);
}

// Mean squared error per component after a 3 x 3 binomial blur (close to a
// Gaussian of sigma 0.7) of both, over the pixels away from the border.
double blurredError(const std::vector<uint32_t>& shown, const Host& source, int width, int height) {
    static const int weights[3] = {1, 2, 1};
    double sum = 0;
    int count = 0;
    for (int y = 1; y + 1 < height; ++y) {
        for (int x = 1; x + 1 < width; ++x) {
            for (int shift = 0; shift <= 16; shift += 8) {
                int difference = 0;
                for (int dy = -1; dy <= 1; ++dy) {
                    for (int dx = -1; dx <= 1; ++dx) {
                        const size_t at = static_cast<size_t>(y + dy) * width + x + dx;
                        const int w = weights[dy + 1] * weights[dx + 1];
                        difference += w * (static_cast<int>((shown[at] >> shift) & 0xFF) -
                                           static_cast<int>((hostColor(source, at) >> shift) & 0xFF));
                    }
                }
                sum += (difference / 16.0) * (difference / 16.0);
                ++count;
            }
        }
    }
    return sum / count;
}

int largestComponentError(const std::vector<uint32_t>& shown, const Host& source) {
    int largest = 0;
    for (size_t p = 0; p < shown.size(); ++p) {
        for (int shift = 0; shift <= 16; shift += 8) {
            const int d = static_cast<int>((shown[p] >> shift) & 0xFF) -
                          static_cast<int>((hostColor(source, p) >> shift) & 0xFF);
            largest = std::max(largest, std::abs(d));
        }
    }
    return largest;
}

// Four grey entries, the lookup trying each.
class GreyLookup : public PaletteLookup {
public:
    GreyLookup() : PaletteLookup(table) {
        for (int k = 0; k < 4; ++k) table[3 * k] = table[3 * k + 1] = table[3 * k + 2] = static_cast<uint8_t>(85 * k);
    }
    int32_t nearest(int32_t red, int32_t green, int32_t blue) override {
        int32_t best = 0;
        for (int32_t k = 1; k < 4; ++k) {
            const auto off = [&](int32_t e) {
                const int32_t v = table[3 * e];
                return (red - v) * (red - v) + (green - v) * (green - v) + (blue - v) * (blue - v);
            };
            if (off(k) < off(best)) best = k;
        }
        return best;
    }

private:
    uint8_t table[12] = {};
};

TEST(OrderedThreshold, EveryLevelOnceInEachEightByEightTile) {
    for (const auto& origin : {std::pair<int, int>{0, 0}, {8, 16}, {40, 3}}) {
        std::vector<int> seen(64, 0);
        for (int y = 0; y < 8; ++y) {
            for (int x = 0; x < 8; ++x) ++seen[orderedThreshold(origin.first + x, origin.second + y)];
        }
        for (int level = 0; level < 64; ++level) {
            EXPECT_EQ(seen[level], 1) << "level " << level << " in the tile at " << origin.first << ","
                                      << origin.second;
        }
    }
}

TEST(OrderedDither, MixesTheEntriesAroundAColourInProportion) {
    // 128 lies half-way between greys 85 and 170: half the tile each.
    GreyLookup lookup;
    std::vector<uint8_t> rgb(3 * 64, 128);
    std::vector<uint8_t> indices(64, 9);
    ASSERT_TRUE(orderedDither(rgb.data(), DitherArea{0, 0, 8, 8}, kDitherStrengthUnit, lookup, indices.data()));
    int sum = 0;
    for (uint8_t index : indices) {
        ASSERT_TRUE(index == 1 || index == 2) << "have index " << int(index) << ", want 1 or 2";
        sum += 85 * index;
    }
    EXPECT_NEAR(sum / 64.0, 128.0, 6.0) << "mean shown grey";
    // At strength 0 every pixel takes its nearest entry.
    ASSERT_TRUE(orderedDither(rgb.data(), DitherArea{0, 0, 8, 8}, 0, lookup, indices.data()));
    for (uint8_t index : indices) EXPECT_EQ(index, 2) << "strength 0";
}

TEST(DiffusionDither, KeptPixelsAreLeftAloneButTheirErrorPassesOn) {
    GreyLookup lookup;
    // One row: a kept pixel showing 85 where the source is 128, then fresh
    // pixels of 128; their mean with the kept one must approach 128.
    const int width = 16;
    std::vector<uint8_t> rgb(3 * width, 128);
    std::vector<uint8_t> kept(width, 0);
    std::vector<uint8_t> shown(3 * width, 0);
    kept[0] = 1;
    shown[0] = shown[1] = shown[2] = 85;
    std::vector<uint8_t> indices(width, 9);
    ASSERT_TRUE(diffusionDither(rgb.data(), DitherArea{0, 0, width, 1}, kDitherStrengthUnit, lookup, indices.data(),
                                kept.data(), shown.data()));
    EXPECT_EQ(indices[0], 9) << "the kept pixel's index";
    // The kept pixel's error pushes the next one up: 170, not the nearest 170 or 85 by chance.
    EXPECT_EQ(indices[1], 2) << "the pixel after the kept one";
    int sum = 85;
    for (int x = 1; x < width; ++x) sum += 85 * indices[x];
    EXPECT_NEAR(sum / double(width), 128.0, 10.0) << "mean shown grey of the row";
}

// Each dithering against none: closer to the source after a blur, never far
// off a pixel, in the exact and the optimising mode.
TEST(Dithering, ShowsTheSourceCloserAfterABlur) {
    const Clip clip = gradientWithBox(4);
    for (const bool optimize : {false, true}) {
        const auto plain = shownFrames(encode(clip, Options{0, kDitherStrengthUnit, optimize}), clip.frames.size());
        ASSERT_EQ(plain.size(), clip.frames.size());
        for (const int mode : {1, 2}) {
            const std::string name = std::string(mode == 1 ? "ordered" : "diffusion") + (optimize ? ", optimize" : "");
            const auto dithered =
                shownFrames(encode(clip, Options{mode, kDitherStrengthUnit, optimize}), clip.frames.size());
            ASSERT_EQ(dithered.size(), clip.frames.size()) << name;
            for (size_t f = 0; f < clip.frames.size(); ++f) {
                const double without = blurredError(plain[f], clip.frames[f], clip.width, clip.height);
                const double with = blurredError(dithered[f], clip.frames[f], clip.width, clip.height);
                EXPECT_LT(with, 0.8 * without) << name << ", frame " << f << ": have blurred error " << with
                                               << ", want below 0.8 x " << without;
                // A pixel may show an entry beyond its nearest, not a far one.
                const int nearestError = largestComponentError(plain[f], clip.frames[f]);
                EXPECT_LE(largestComponentError(dithered[f], clip.frames[f]), 2 * nearestError + 16)
                    << name << ", frame " << f << ": nearest entries are off by " << nearestError << " at most";
            }
        }
    }
}

// A still picture under a small moving box: with the optimising mode each
// later frame writes little more than the box's old and new place, however
// it is dithered.
TEST(Dithering, StillPixelsStayKeptWhenOptimizing) {
    const Clip clip = gradientWithBox(6);
    for (const int mode : {1, 2}) {
        const DecodedGif gif = decodeGif(encode(clip, Options{mode, kDitherStrengthUnit, true}));
        ASSERT_TRUE(gif.ok) << gif.error;
        ASSERT_EQ(gif.frames.size(), clip.frames.size()) << "mode " << mode;
        for (size_t f = 2; f < gif.frames.size(); ++f) {
            const DecodedFrame& frame = gif.frames[f];
            // The box moves 4 pixels a frame: old and new place, 10 x 6.
            // Diffusion may touch the pixels of the box's rows beside it.
            const int widest = mode == 1 ? 10 : 10 + 8;
            EXPECT_LE(frame.width, widest) << "mode " << mode << ", frame " << f;
            EXPECT_LE(frame.height, 6) << "mode " << mode << ", frame " << f;
        }
    }
}

// The same picture over and over: every frame after the first is empty.
TEST(Dithering, RepeatedPictureAddsNothingWhenOptimizing) {
    Clip clip = gradientWithBox(1);
    clip.frames.resize(8, clip.frames[0]);
    for (const int mode : {1, 2}) {
        const DecodedGif gif = decodeGif(encode(clip, Options{mode, kDitherStrengthUnit, true}));
        ASSERT_TRUE(gif.ok) << gif.error;
        EXPECT_EQ(gif.frames.size(), 1u) << "mode " << mode << ": have frames " << gif.frames.size() << ", want 1";
    }
}

// In the exact mode a still frame is quantised alike each time, so ordered
// dithering gives every pixel the same index in each.
TEST(Dithering, OrderedGivesAStillFrameTheSameIndices) {
    Clip clip = gradientWithBox(1);
    clip.frames.resize(3, clip.frames[0]);
    const DecodedGif gif = decodeGif(encode(clip, Options{1}));
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), 3u);
    for (size_t f = 1; f < 3; ++f) {
        EXPECT_EQ(gif.frames[f].indices, gif.frames[0].indices) << "frame " << f;
        EXPECT_EQ(gif.frames[f].palette, gif.frames[0].palette) << "frame " << f;
    }
}

TEST(Dithering, NoneAndIgnoredModesKeepTheExactModeBytes) {
    const Clip clip = gradientWithBox(3);
    Options untouched;
    untouched.callSetDither = false;
    const std::string exact = encode(clip, untouched);
    for (const int mode : {0, -1, 3}) {
        EXPECT_EQ(encode(clip, Options{mode}), exact) << "setDither(" << mode << ")";
    }
    EXPECT_NE(encode(clip, Options{1}), exact) << "ordered should change the bytes";
}

// The lookup's cached path against trying every entry, and frames quantised
// on several threads against addFrame: the same bytes.
TEST(Dithering, PlainPathAndThreadsGiveTheSameBytes) {
    const Clip clip = gradientWithBox(4);
    for (const int mode : {1, 2}) {
        for (const int refine : {0, 2}) {
            for (const bool optimize : {false, true}) {
                const std::string name = "mode " + std::to_string(mode) + ", refine " + std::to_string(refine) +
                                         (optimize ? ", optimize" : "");
                const Options options{mode, 200, optimize, refine};
                const std::string fast = encode(clip, options);
                flickerloomForcePlainKernels(true);
                const std::string plain = encode(clip, options);
                flickerloomForcePlainKernels(false);
                EXPECT_EQ(fast, plain) << name << ": kernels against the plain path";
                if (optimize) continue;

                std::vector<QuantizedFrame> frames(clip.frames.size());
                std::vector<std::thread> threads;
                const DitherSettings dither{static_cast<DitherMode>(mode), 200};
                for (size_t f = 0; f < frames.size(); ++f) {
                    threads.emplace_back([&, f] {
                        QuantizedFrame::Scratch scratch;
                        EXPECT_TRUE(frames[f].quantize(clip.frames[f].data(),
                                                       static_cast<uint32_t>(clip.width * clip.height), 10, refine,
                                                       dither, clip.width, scratch));
                    });
                }
                for (std::thread& thread : threads) thread.join();
                Flickerloom encoder;
                encoder.setRepeat(0);
                encoder.setDelay(100);
                encoder.setRefine(refine);
                encoder.setDither(mode, 200);
                encoder.start();
                for (QuantizedFrame& frame : frames) {
                    ASSERT_TRUE(encoder.addQuantizedFrame(frame, static_cast<uint32_t>(clip.width),
                                                          static_cast<uint32_t>(clip.height)));
                }
                encoder.finish();
                EXPECT_EQ(encoder.getStream()->str(), fast) << name << ": frames quantised on threads";
            }
        }
    }
}

}  // namespace
