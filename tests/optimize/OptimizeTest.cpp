// The optimising mode, judged by what a decoder shows: every GIF is decoded
// with giflib and composited by the tests' own code (offsets, transparency,
// disposal), then compared with the source frames at their start times.

#include <algorithm>
#include <cstdlib>
#include <cstdint>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "Compositor.h"
#include "GifDecode.h"
#include "encoder/Flickerloom.h"
#include "encoder/QuantizedFrame.h"

namespace {

using Host = std::vector<uint8_t>;  // alpha, red, green, blue a pixel

struct Clip {
    int width = 0;
    int height = 0;
    std::vector<Host> frames;
};

void setPixel(Host& host, int width, int x, int y, uint32_t rgb, uint8_t alpha = 255) {
    uint8_t* p = &host[4 * (static_cast<size_t>(y) * width + x)];
    p[0] = alpha;
    p[1] = static_cast<uint8_t>(rgb >> 16);
    p[2] = static_cast<uint8_t>(rgb >> 8);
    p[3] = static_cast<uint8_t>(rgb);
}

uint32_t hostColor(const Host& host, size_t pixel) {
    return static_cast<uint32_t>(host[4 * pixel + 1] << 16 | host[4 * pixel + 2] << 8 | host[4 * pixel + 3]);
}

int32_t distance(uint32_t a, uint32_t b) {
    int32_t sum = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        const int32_t d = static_cast<int32_t>((a >> shift) & 0xFF) - static_cast<int32_t>((b >> shift) & 0xFF);
        sum += d * d;
    }
    return sum;
}

// Stripes of four colours with a box of a fifth moving across: few colours.
Clip movingBox(int frames) {
    Clip clip{48, 32, {}};
    static const uint32_t stripes[4] = {0xE01E1E, 0x14A03C, 0x2828DC, 0xFAFAFA};
    for (int f = 0; f < frames; ++f) {
        Host host(4 * 48 * 32);
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 48; ++x) setPixel(host, 48, x, y, stripes[(x / 5 + y / 7) % 4]);
        }
        for (int y = 10; y < 17; ++y) {
            for (int x = 3 * f % 40; x < 3 * f % 40 + 7; ++x) setPixel(host, 48, x, y, 0x101010 * (f % 8 + 1));
        }
        clip.frames.push_back(host);
    }
    return clip;
}

// A still picture of thousands of colours, noisy, with a small box moving
// over it so that every frame changes a little.
Clip photoWithPointer(int frames, int width = 64, int height = 48) {
    Clip clip{width, height, {}};
    std::mt19937 random(7);
    Host photo(4 * static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t r = static_cast<uint32_t>(x * 255 / width) ^ (random() & 7);
            const uint32_t g = static_cast<uint32_t>(y * 255 / height) ^ (random() & 7);
            const uint32_t b = static_cast<uint32_t>((x * y) & 0xFF);
            setPixel(photo, width, x, y, r << 16 | g << 8 | b);
        }
    }
    for (int f = 0; f < frames; ++f) {
        Host host = photo;
        const int px = f % (width - 4);
        const int py = (f / (width - 4)) % (height - 4);
        for (int y = py; y < py + 4; ++y) {
            for (int x = px; x < px + 4; ++x) setPixel(host, width, x, y, 0x000000);
        }
        clip.frames.push_back(host);
    }
    return clip;
}

// Full motion: a gradient sliding by a few pixels a frame.
Clip slidingGradient(int frames) {
    Clip clip{64, 48, {}};
    for (int f = 0; f < frames; ++f) {
        Host host(4 * 64 * 48);
        for (int y = 0; y < 48; ++y) {
            for (int x = 0; x < 64; ++x) {
                const uint32_t r = static_cast<uint32_t>((x + 3 * f) * 4) & 0xFF;
                const uint32_t g = static_cast<uint32_t>((y * 5 + f) & 0xFF);
                const uint32_t b = static_cast<uint32_t>((x * y + 7 * f) & 0xFF);
                setPixel(host, 64, x, y, r << 16 | g << 8 | b);
            }
        }
        clip.frames.push_back(host);
    }
    return clip;
}

// A window panning across a textured picture with black bands: nearly
// every pixel changes, and the few that match the frame before are black.
// Large enough that its palettes train on every 10th pixel, as the exact
// mode's do.
Clip panAcrossPicture(int frames) {
    constexpr int width = 480;
    constexpr int height = 432;
    Clip clip{width, height, {}};
    const int pictureWidth = width + 3 * frames;
    const int pictureHeight = height + 2 * frames;
    std::mt19937 random(11);
    std::vector<uint32_t> picture(static_cast<size_t>(pictureWidth) * pictureHeight);
    for (int y = 0; y < pictureHeight; ++y) {
        for (int x = 0; x < pictureWidth; ++x) {
            const uint32_t noise = random() % 24;
            const uint32_t r = (static_cast<uint32_t>(x * 2) + noise) & 0xFF;
            const uint32_t g = (static_cast<uint32_t>(y * 3) + noise) & 0xFF;
            const uint32_t b = (static_cast<uint32_t>(x + y) + 2 * noise) & 0xFF;
            const bool band = (x / 8) % 10 == 1;
            picture[static_cast<size_t>(y) * pictureWidth + x] = band ? 0 : r << 16 | g << 8 | b;
        }
    }
    for (int f = 0; f < frames; ++f) {
        Host host(4 * width * height);
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                setPixel(host, width, x, y, picture[static_cast<size_t>(y + 2 * f) * pictureWidth + x + 3 * f]);
            }
        }
        clip.frames.push_back(host);
    }
    return clip;
}

// A sprite of three colours on a transparent screen (alpha 0 with random
// colours behind it), moving, gone for a frame, back.
Clip alphaSprite(int frames) {
    Clip clip{40, 30, {}};
    std::mt19937 random(3);
    static const uint32_t colors[3] = {0xFF8000, 0x0040FF, 0xFFFFFF};
    for (int f = 0; f < frames; ++f) {
        Host host(4 * 40 * 30);
        for (size_t p = 0; p < 40 * 30; ++p) {
            setPixel(host, 40, static_cast<int>(p % 40), static_cast<int>(p / 40), random() & 0xFFFFFF,
                     static_cast<uint8_t>(random() % 128));
        }
        if (f != frames / 2) {
            const int left = (5 * f) % 30;
            const int top = (3 * f) % 20;
            for (int y = top; y < top + 9; ++y) {
                for (int x = left; x < left + 9; ++x) {
                    // A hole in the middle: transparent inside the sprite too.
                    if (x == left + 4 && y == top + 4) continue;
                    setPixel(host, 40, x, y, colors[(x + y) % 3], static_cast<uint8_t>(128 + random() % 128));
                }
            }
        }
        clip.frames.push_back(host);
    }
    return clip;
}

struct Encoded {
    std::string bytes;
    DecodedGif gif;
    std::vector<ShownFrame> shown;
    std::vector<std::vector<uint32_t>> screens;
};

Encoded encodeClip(const Clip& clip, int32_t delayMs, const std::function<void(Flickerloom&)>& settings) {
    Flickerloom encoder;
    encoder.setDelay(delayMs);
    encoder.setRepeat(0);
    settings(encoder);
    encoder.start();
    for (const Host& frame : clip.frames) {
        EXPECT_TRUE(encoder.addFrame(frame.data(), static_cast<uint32_t>(frame.size() / 4),
                                     static_cast<uint32_t>(clip.width), static_cast<uint32_t>(clip.height)));
    }
    encoder.finish();
    Encoded encoded;
    encoded.bytes = encoder.getStream()->str();
    encoded.gif = decodeGif(encoded.bytes);
    EXPECT_TRUE(encoded.gif.ok) << encoded.gif.error;
    encoded.shown = compositeGif(encoded.gif);
    encoded.screens = screensAtFrameStarts(encoded.shown, clip.frames.size(), delayMs / 10);
    EXPECT_EQ(encoded.screens.size(), clip.frames.size()) << "the GIF ends before the clip";
    return encoded;
}

const auto optimize = [](Flickerloom& encoder) { encoder.setOptimize(true); };

// Mean squared error of a shown screen against opaque source pixels.
double meanError(const std::vector<uint32_t>& screen, const Host& source) {
    double sum = 0;
    for (size_t p = 0; p < screen.size(); ++p) sum += distance(screen[p], hostColor(source, p));
    return sum / static_cast<double>(screen.size());
}

TEST(Optimize, FewColoursShowExactlyTheSourceInSmallFrames) {
    const Clip clip = movingBox(16);
    const Encoded exact = encodeClip(clip, 100, [](Flickerloom&) {});
    const Encoded small = encodeClip(clip, 100, optimize);
    ASSERT_EQ(small.screens.size(), clip.frames.size());
    for (size_t f = 0; f < clip.frames.size(); ++f) {
        for (size_t p = 0; p < small.screens[f].size(); ++p) {
            ASSERT_EQ(small.screens[f][p], hostColor(clip.frames[f], p)) << "frame " << f << " pixel " << p;
        }
    }
    for (size_t f = 1; f < small.gif.frames.size(); ++f) {
        const DecodedFrame& frame = small.gif.frames[f];
        EXPECT_LT(frame.width * frame.height, clip.width * clip.height / 4) << "frame " << f << " covers too much";
        EXPECT_EQ(frame.disposal, 1) << "frame " << f;
    }
    EXPECT_LT(small.bytes.size() * 5, exact.bytes.size()) << "have " << small.bytes.size() << " bytes, exact mode "
                                                         << exact.bytes.size();
}

TEST(Optimize, ColoursTheFirstPaletteHoldsNeedNoLocalTable) {
    const Encoded small = encodeClip(movingBox(9), 100, optimize);
    ASSERT_GT(small.gif.frames.size(), 1u);
    // The box's grey of frame 0 is in the global table; the others are not.
    for (size_t f = 1; f < small.gif.frames.size(); ++f) {
        const DecodedFrame& frame = small.gif.frames[f];
        if (f == 8) {
            EXPECT_FALSE(frame.hasLocalPalette) << "frame 8 wants only the global table's colours";
        }
        if (frame.hasLocalPalette) {
            EXPECT_LE(frame.palette.size(), 3u * 16) << "frame " << f << " table too large";
        }
    }
}

// Changed pixels of few colours, all but one in the global table and that
// one a unit off an entry.
Clip aColourNearlyInTheGlobalTable() {
    Clip clip{16, 4, {}};
    static const uint32_t stripes[4] = {0x204060, 0x806040, 0xC0C0C0, 0x102030};
    Host first(4 * 16 * 4);
    for (int p = 0; p < 64; ++p) setPixel(first, 16, p % 16, p / 16, stripes[(p % 16) / 4]);
    Host second = first;
    for (int x = 0; x < 16; ++x) setPixel(second, 16, x, 0, stripes[3 - x / 4]);
    setPixel(second, 16, 7, 0, 0x214060);
    clip.frames = {first, second};
    return clip;
}

// The table would serve them nearly as well, but few colours are written
// exactly.
TEST(Optimize, AColourNearlyInTheGlobalTableIsStillExact) {
    const Clip clip = aColourNearlyInTheGlobalTable();
    const Host& second = clip.frames[1];
    const Encoded small = encodeClip(clip, 100, optimize);
    ASSERT_EQ(small.screens.size(), 2u);
    for (size_t p = 0; p < 64; ++p) {
        EXPECT_EQ(small.screens[1][p], hostColor(second, p)) << "pixel " << p;
    }
}

// With lossy coding, the global table showing every colour within the
// lossy bound is enough: no table of their own.
TEST(Optimize, LossyFramesTakeTheGlobalTableWithinTheirBound) {
    const Clip clip = aColourNearlyInTheGlobalTable();
    const Encoded lossy = encodeClip(clip, 100, [](Flickerloom& encoder) {
        encoder.setOptimize(true);
        encoder.setLossy(10);
    });
    ASSERT_EQ(lossy.screens.size(), 2u);
    ASSERT_EQ(lossy.gif.frames.size(), 2u);
    EXPECT_FALSE(lossy.gif.frames[1].hasLocalPalette) << "have a local table, want the global one";
    for (size_t p = 0; p < 64; ++p) {
        EXPECT_LE(distance(lossy.screens[1][p], hostColor(clip.frames[1], p)), 1) << "pixel " << p;
    }
}

// Two pixels of a still row change, 12 apart: the run between them stays
// transparent in exact coding, and is written with lossy coding, where a
// transparent pixel ends every string.
TEST(Optimize, KeptRunsMustBeLongerWithLossyCoding) {
    Clip clip{40, 2, {}};
    static const uint32_t stripes[2] = {0x204060, 0xC0C0C0};
    Host first(4 * 40 * 2);
    for (int p = 0; p < 80; ++p) setPixel(first, 40, p % 40, p / 40, stripes[(p % 40) / 20]);
    Host second = first;
    setPixel(second, 40, 4, 0, stripes[1]);
    setPixel(second, 40, 17, 0, stripes[1]);
    clip.frames = {first, second};
    for (const int32_t level : {0, 10}) {
        const Encoded encoded = encodeClip(clip, 100, [&](Flickerloom& encoder) {
            encoder.setOptimize(true);
            encoder.setLossy(level);
        });
        ASSERT_EQ(encoded.gif.frames.size(), 2u);
        const DecodedFrame& frame = encoded.gif.frames[1];
        ASSERT_EQ(frame.left, 4) << "lossy " << level;
        ASSERT_EQ(frame.width, 14) << "lossy " << level;
        for (int x = 1; x < 13; ++x) {
            const bool transparent = frame.indices[static_cast<size_t>(x)] == frame.transparentIndex;
            EXPECT_EQ(transparent, level == 0) << "lossy " << level << " pixel " << x + 4 << ": have "
                                               << (transparent ? "transparent" : "written");
        }
    }
}

TEST(Optimize, StillPixelsNeverDriftOverALongClip) {
    const Clip clip = photoWithPointer(600);
    const Encoded small = encodeClip(clip, 40, optimize);
    ASSERT_EQ(small.screens.size(), clip.frames.size());
    const std::vector<uint32_t>& first = small.screens[0];
    int32_t worstGrowth = 0;
    size_t worstFrame = 0;
    for (size_t f = 1; f < clip.frames.size(); ++f) {
        for (size_t p = 0; p < first.size(); ++p) {
            // Pixels the pointer covers now or covered at frame 0 are not still.
            if (hostColor(clip.frames[f], p) != hostColor(clip.frames[0], p)) continue;
            if (hostColor(clip.frames[0], p) == 0) continue;
            const int32_t growth = distance(small.screens[f][p], hostColor(clip.frames[f], p)) -
                                   distance(first[p], hostColor(clip.frames[0], p));
            if (growth > worstGrowth) {
                worstGrowth = growth;
                worstFrame = f;
            }
        }
    }
    EXPECT_LE(worstGrowth, 0) << "a still pixel's squared error grew by " << worstGrowth << " at frame " << worstFrame;
    const double lastError = meanError(small.screens.back(), clip.frames.back());
    const double firstError = meanError(first, clip.frames[0]);
    EXPECT_LE(lastError, firstError * 1.02 + 1) << "have mean error " << lastError << " want about " << firstError;
}

// Two hundred colours, so that tables have 256 entries and are coded lossily,
// in bands that slide by a pixel a frame.
Clip slidingBands(int frames) {
    Clip clip{64, 32, {}};
    for (int f = 0; f < frames; ++f) {
        Host host(4 * 64 * 32);
        for (int y = 0; y < 32; ++y) {
            for (int x = 0; x < 64; ++x) {
                const uint32_t k = static_cast<uint32_t>((x + f + 8 * (y / 4)) % 200);
                setPixel(host, 64, x, y, k << 16 | (255 - k) << 8 | k / 2);
            }
        }
        clip.frames.push_back(host);
    }
    return clip;
}

TEST(Optimize, LossyFramesStayWithinTheirBoundOfTheSource) {
    const Clip clip = slidingBands(8);
    const Encoded exact = encodeClip(clip, 40, optimize);
    for (int32_t level : {10, 40}) {
        const Encoded lossy = encodeClip(clip, 40, [&](Flickerloom& e) {
            e.setOptimize(true);
            e.setLossy(level);
        });
        ASSERT_EQ(lossy.screens.size(), clip.frames.size());
        // The lossy coder's bound (absolute differences summed), plus the
        // keep tolerance of about level / 10 a component.
        const int32_t bound = level + 3 * ((level + 5) / 10);
        for (size_t f = 0; f < clip.frames.size(); ++f) {
            for (size_t p = 0; p < lossy.screens[f].size(); ++p) {
                const uint32_t have = lossy.screens[f][p];
                const uint32_t want = hostColor(clip.frames[f], p);
                int32_t error = 0;
                for (int shift = 0; shift <= 16; shift += 8) {
                    error += std::abs(static_cast<int32_t>((have >> shift) & 0xFF) -
                                      static_cast<int32_t>((want >> shift) & 0xFF));
                }
                ASSERT_LE(error, bound) << "lossy " << level << " frame " << f << " pixel " << p;
            }
        }
        EXPECT_LT(lossy.bytes.size(), exact.bytes.size()) << "lossy " << level << " saved nothing";
    }
}

TEST(Optimize, FullMotionIsNoWorseThanTheExactMode) {
    const Clip clip = slidingGradient(12);
    const Encoded exact = encodeClip(clip, 40, [](Flickerloom&) {});
    const Encoded small = encodeClip(clip, 40, optimize);
    double exactError = 0;
    double smallError = 0;
    for (size_t f = 0; f < clip.frames.size(); ++f) {
        exactError += meanError(exact.screens[f], clip.frames[f]);
        smallError += meanError(small.screens[f], clip.frames[f]);
    }
    EXPECT_LE(smallError, exactError * 1.05) << "have summed mean error " << smallError << ", exact mode "
                                             << exactError;
    EXPECT_LE(small.bytes.size(), exact.bytes.size());
}

// Two frames of 64 x 64: 200 colours, then 300 colours of which 250 cover
// nearly every pixel and the other 50 are one pixel each, a unit off one of
// those: a screen of text whose warnings scroll in.
Clip aFewColoursPastTheTable() {
    Clip clip{64, 64, {}};
    const auto colorOf = [](int k) {
        return static_cast<uint32_t>((k * 37) % 256) << 16 | static_cast<uint32_t>((k * 91) % 256) << 8 |
               static_cast<uint32_t>(k % 256);
    };
    for (int f = 0; f < 2; ++f) {
        Host host(4 * 64 * 64);
        const int common = f == 0 ? 200 : 250;
        for (int p = 0; p < 64 * 64; ++p) {
            uint32_t color = colorOf((p / 16 + f * 7) % common);
            if (f == 1 && p % 81 == 0 && p / 81 < 50) color = colorOf(p / 81) ^ 1;
            setPixel(host, 64, p % 64, p / 64, color);
        }
        clip.frames.push_back(host);
    }
    return clip;
}

// A frame with a few more colours than a table holds gets the most used
// ones exactly and the rare ones within a unit, not a trained palette's
// approximations of all of them.
TEST(Optimize, AFewColoursPastTheTableKeepTheMostUsedExact) {
    const Clip clip = aFewColoursPastTheTable();
    const Encoded optimized = encodeClip(clip, 40, optimize);
    ASSERT_EQ(optimized.screens.size(), clip.frames.size());
    for (size_t p = 0; p < optimized.screens[1].size(); ++p) {
        const int32_t error = distance(optimized.screens[1][p], hostColor(clip.frames[1], p));
        ASSERT_LE(error, 1) << "pixel " << p << ": have squared error " << error << ", want at most 1";
    }
}

// Kept pixels scattered over a pan save nothing and break LZW's strings.
TEST(Optimize, APanIsNoLargerThanTheExactMode) {
    const Clip clip = panAcrossPicture(6);
    const Encoded exact = encodeClip(clip, 40, [](Flickerloom&) {});
    const Encoded optimized = encodeClip(clip, 40, optimize);
    EXPECT_LE(optimized.bytes.size(), exact.bytes.size()) << "have " << optimized.bytes.size() << " bytes, want at most "
                                                          << exact.bytes.size() << " (the exact mode's)";
}

struct TransparencyCase {
    const char* name;
    std::function<void(Flickerloom&)> settings;
    // Whether a source pixel should show transparent.
    std::function<bool(const Host&, size_t)> transparent;
};

void PrintTo(const TransparencyCase& c, std::ostream* out) { *out << c.name; }

class OptimizeTransparency : public ::testing::TestWithParam<TransparencyCase> {};

// The alpha sprite clip with its colours keyed: transparent pixels become
// 00ff00, opaque ones keep theirs.
Clip keyedSprite(int frames) {
    Clip clip = alphaSprite(frames);
    for (Host& host : clip.frames) {
        for (size_t p = 0; p < host.size() / 4; ++p) {
            if (host[4 * p] < 128) setPixel(host, clip.width, static_cast<int>(p % clip.width),
                                            static_cast<int>(p / clip.width), 0x00FF00, host[4 * p]);
        }
    }
    return clip;
}

TEST_P(OptimizeTransparency, TransparentPixelsAreExactlyTheSourcesOnEveryFrame) {
    const TransparencyCase& c = GetParam();
    const Clip clip = std::string(c.name).find("colour") != std::string::npos ? keyedSprite(10) : alphaSprite(10);
    const Encoded small = encodeClip(clip, 50, c.settings);
    ASSERT_EQ(small.screens.size(), clip.frames.size());
    for (size_t f = 0; f < clip.frames.size(); ++f) {
        for (size_t p = 0; p < small.screens[f].size(); ++p) {
            const bool wantTransparent = c.transparent(clip.frames[f], p);
            const uint32_t have = small.screens[f][p];
            if (wantTransparent) {
                ASSERT_EQ(have, kShownTransparent) << c.name << ": frame " << f << " pixel " << p;
            } else {
                ASSERT_EQ(have, hostColor(clip.frames[f], p)) << c.name << ": frame " << f << " pixel " << p;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptimizeTransparency,
    ::testing::Values(
        TransparencyCase{"alpha", [](Flickerloom& e) { e.setAlpha(true); },
                         [](const Host& h, size_t p) { return h[4 * p] < 128; }},
        TransparencyCase{"alpha with optimize", [](Flickerloom& e) { e.setOptimize(true); e.setAlpha(true); },
                         [](const Host& h, size_t p) { return h[4 * p] < 128; }},
        TransparencyCase{"transparent colour", [](Flickerloom& e) { e.setOptimize(true); e.setTransparent(0x00FF00); },
                         [](const Host& h, size_t p) { return hostColor(h, p) == 0x00FF00; }},
        TransparencyCase{"transparent colour and alpha",
                         [](Flickerloom& e) { e.setAlpha(true); e.setTransparent(0x00FF00); },
                         [](const Host& h, size_t p) { return h[4 * p] < 128 || hostColor(h, p) == 0x00FF00; }}),
    [](const ::testing::TestParamInfo<TransparencyCase>& info) {
        std::string name = info.param.name;
        std::replace(name.begin(), name.end(), ' ', '_');
        return name;
    });

// A first frame with no opaque pixel gives a global table without colours;
// a later black, which its empty entries would match, must get its own.
TEST(Optimize, ColoursAfterAnAllTransparentFirstFrameAreShown) {
    Clip clip{3, 2, {}};
    Host empty(4 * 6, 0);
    Host dots = empty;
    setPixel(dots, 3, 1, 0, 0x000000);
    clip.frames = {empty, dots, empty, dots};
    const Encoded small = encodeClip(clip, 100, [](Flickerloom& e) { e.setAlpha(true); });
    ASSERT_EQ(small.screens.size(), clip.frames.size());
    for (size_t f = 0; f < clip.frames.size(); ++f) {
        for (size_t p = 0; p < 6; ++p) {
            const uint32_t want = clip.frames[f][4 * p] < 128 ? kShownTransparent : hostColor(clip.frames[f], p);
            EXPECT_EQ(small.screens[f][p], want) << "frame " << f << " pixel " << p;
        }
    }
}

TEST(Optimize, AlphaIsIgnoredWithoutTheAlphaSetting) {
    const Clip clip = alphaSprite(4);
    const Encoded small = encodeClip(clip, 50, optimize);
    ASSERT_EQ(small.screens.size(), clip.frames.size());
    for (size_t f = 0; f < clip.frames.size(); ++f) {
        for (size_t p = 0; p < small.screens[f].size(); ++p) {
            ASSERT_NE(small.screens[f][p], kShownTransparent) << "frame " << f << " pixel " << p;
        }
    }
}

struct DelayCase {
    const char* name;
    int32_t delayMs;
    int frames;
};

void PrintTo(const DelayCase& c, std::ostream* out) { *out << c.name; }

class OptimizeDelays : public ::testing::TestWithParam<DelayCase> {};

// Still frames join the delay before them, and the clip lasts as long as
// its frames, also past what one GIF delay holds.
TEST_P(OptimizeDelays, StillFramesKeepTheClipsDuration) {
    const DelayCase& c = GetParam();
    Clip clip = movingBox(3);
    // Frames 1 and 2 repeat frame 0; then the box moves; then it stands.
    const Host still = clip.frames[0];
    const Host moved = clip.frames[1];
    clip.frames.clear();
    for (int f = 0; f < c.frames; ++f) clip.frames.push_back(f < 3 || f >= 5 ? (f < 5 ? still : moved) : moved);
    const Encoded small = encodeClip(clip, c.delayMs, optimize);
    EXPECT_EQ(totalDelay(small.shown), static_cast<long long>(c.frames) * (c.delayMs / 10)) << c.name;
    if (2 * (c.delayMs / 10) <= 65535) {
        EXPECT_LT(small.gif.frames.size(), static_cast<size_t>(c.frames)) << c.name << ": still frames were written";
    } else {
        // Two delays do not fit one: still frames are 1 x 1 and transparent.
        ASSERT_EQ(small.gif.frames.size(), static_cast<size_t>(c.frames));
        EXPECT_EQ(small.gif.frames[1].width * small.gif.frames[1].height, 1) << c.name;
    }
    for (size_t f = 0; f < clip.frames.size(); ++f) {
        for (size_t p = 0; p < small.screens[f].size(); ++p) {
            ASSERT_EQ(small.screens[f][p], hostColor(clip.frames[f], p)) << c.name << ": frame " << f;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, OptimizeDelays,
                         ::testing::Values(DelayCase{"short", 70, 9}, DelayCase{"past the GIF limit", 400000, 9}),
                         [](const ::testing::TestParamInfo<DelayCase>& info) {
                             return std::string(info.param.delayMs < 1000 ? "short" : "long");
                         });

TEST(Optimize, FramesQuantizedForTheExactModeAreRefused) {
    const Clip clip = movingBox(1);
    Flickerloom encoder;
    encoder.setOptimize(true);
    encoder.start();
    QuantizedFrame frame;
    ASSERT_TRUE(frame.quantize(clip.frames[0].data(), 48 * 32, 10));
    EXPECT_FALSE(encoder.addQuantizedFrame(frame, 48, 32));
    EXPECT_EQ(encoder.getStream()->str(), "GIF89a");
    EXPECT_TRUE(frame.isQuantized()) << "the refused frame was emptied";
}

// A stream that takes nothing: the frame is refused before it is planned,
// and once the stream works again the clip comes out whole.
TEST(Optimize, AFrameRefusedByABadStreamLeavesTheAnimationGoing) {
    const Clip clip = movingBox(4);
    const Encoded want = encodeClip(clip, 100, optimize);
    Flickerloom encoder;
    encoder.setDelay(100);
    encoder.setRepeat(0);
    encoder.setOptimize(true);
    encoder.start();
    for (size_t f = 0; f < clip.frames.size(); ++f) {
        const Host& frame = clip.frames[f];
        if (f == 2) {
            const std::string before = encoder.getStream()->str();
            encoder.getStream()->setstate(std::ios::badbit);
            EXPECT_FALSE(encoder.addFrame(frame.data(), 48 * 32, 48, 32));
            encoder.getStream()->clear();
            EXPECT_EQ(encoder.getStream()->str(), before) << "the refused frame wrote";
        }
        ASSERT_TRUE(encoder.addFrame(frame.data(), 48 * 32, 48, 32)) << "frame " << f;
    }
    encoder.finish();
    EXPECT_TRUE(encoder.getStream()->str() == want.bytes);
}

TEST(Optimize, SettingsLeftOffGiveTheExactModesBytes) {
    const Clip clip = movingBox(4);
    const Encoded plain = encodeClip(clip, 100, [](Flickerloom&) {});
    const Encoded off = encodeClip(clip, 100, [](Flickerloom& e) {
        e.setOptimize(false);
        e.setLossy(0);
        e.setAlpha(false);
    });
    EXPECT_EQ(plain.bytes, off.bytes);
}

}  // namespace
