// The lossy LZW coder, judged by giflib: what it writes decodes to the
// indices it says it coded, every pixel within the bound, transparency kept
// exactly, and the exact coder's bytes where no loss is allowed or possible.

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "GifDecode.h"
#include "SyntheticImages.h"
#include "lzw/LZWEncoder.h"
#include "lzw/LossyLZW.h"
#include "quantizer/NeuQuant.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes exactImageData(int32_t width, int32_t height, const Bytes& indices) {
    std::ostringstream stream;
    LZWEncoder coder(width, height, indices.data(), 8);
    coder.encode(stream);
    const std::string bytes = stream.str();
    return Bytes(bytes.begin(), bytes.end());
}

// One GIF of one image, the palette as its global table, for giflib.
std::string gifAround(int32_t width, int32_t height, const Bytes& palette, const Bytes& imageData) {
    std::string gif = "GIF89a";
    const auto put16 = [&gif](int32_t value) {
        gif += static_cast<char>(value & 0xFF);
        gif += static_cast<char>(value >> 8);
    };
    put16(width);
    put16(height);
    gif += static_cast<char>(0xF7);  // a global table of 256 entries
    gif += '\0';
    gif += '\0';
    gif.append(palette.begin(), palette.end());
    gif += ',';
    put16(0);
    put16(0);
    put16(width);
    put16(height);
    gif += '\0';
    gif.append(imageData.begin(), imageData.end());
    gif += ';';
    return gif;
}

// The indices giflib reads from the image data; fails the test if it cannot.
Bytes decodedIndices(int32_t width, int32_t height, const Bytes& palette, const Bytes& imageData,
                     const std::string& name) {
    const DecodedGif decoded = decodeGif(gifAround(width, height, palette, imageData));
    EXPECT_TRUE(decoded.ok) << name << ": " << decoded.error;
    if (!decoded.ok || decoded.frames.size() != 1) return {};
    return decoded.frames[0].indices;
}

int32_t distance(const uint8_t* a, const uint8_t* b) {
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

struct Picture {
    std::string name;
    int32_t width;
    int32_t height;
    Bytes rgb;      // the source, 3 bytes a pixel
    Bytes palette;  // 768 bytes
    Bytes indices;  // the source mapped to the palette
};

Picture quantized(synthetic::Picture kind, int32_t width, int32_t height) {
    Picture picture{synthetic::pictureName(kind), width, height,
                    synthetic::rgbFromHost(synthetic::hostFrame(kind, width, height, 7)), {}, {}};
    NeuQuant quantizer(picture.rgb.data(), picture.rgb.size(), 10);
    uint8_t* table = quantizer.process();
    picture.palette.assign(table, table + 768);
    std::free(table);
    for (size_t i = 0; i < picture.rgb.size(); i += 3) {
        picture.indices.push_back(
            static_cast<uint8_t>(quantizer.map(picture.rgb[i], picture.rgb[i + 1], picture.rgb[i + 2])));
    }
    return picture;
}

const std::vector<Picture>& pictures() {
    static const std::vector<Picture> made = {quantized(synthetic::Picture::Photo, 320, 180),
                                              quantized(synthetic::Picture::Gradient, 320, 180),
                                              quantized(synthetic::Picture::Noise, 96, 96)};
    return made;
}

// 256 colours on a grid 32 apart in red and green and 64 in blue: no two
// are within 31 of each other.
Bytes gridPalette() {
    Bytes palette;
    for (int k = 0; k < 256; ++k) {
        palette.push_back(static_cast<uint8_t>(32 * (k % 8)));
        palette.push_back(static_cast<uint8_t>(32 * (k / 8 % 8)));
        palette.push_back(static_cast<uint8_t>(64 * (k / 64)));
    }
    return palette;
}

struct IndexImage {
    std::string name;
    int32_t width;
    int32_t height;
    Bytes indices;
};

// Index patterns that take the coder through its cases: no pixels, one,
// runs (a string followed by itself), few values, and noise that fills the
// string table several times.
std::vector<IndexImage> indexImages() {
    std::vector<IndexImage> images = {{"no pixels", 0, 0, {}},      {"width 7, height 0", 7, 0, {}},
                                      {"1x1", 1, 1, {200}},          {"ten of 5", 10, 1, Bytes(10, 5)},
                                      {"100x100 of 3", 100, 100, Bytes(10000, 3)}};
    std::mt19937 random(12);
    IndexImage noise{"noise 300x200", 300, 200, Bytes(60000)};
    for (uint8_t& index : noise.indices) index = static_cast<uint8_t>(random());
    images.push_back(noise);
    IndexImage few{"four values 257x61", 257, 61, Bytes(257 * 61)};
    for (uint8_t& index : few.indices) index = static_cast<uint8_t>(random() % 4 * 60);
    images.push_back(few);
    IndexImage stripes{"stripes 640x48", 640, 48, Bytes(640 * 48)};
    for (size_t i = 0; i < stripes.indices.size(); ++i) stripes.indices[i] = static_cast<uint8_t>((i / 640 + i % 640 / 9) % 11);
    images.push_back(stripes);
    return images;
}

TEST(LossyLZW, LevelZeroWritesTheExactCodersBytes) {
    const Bytes palette = gridPalette();
    for (const IndexImage& image : indexImages()) {
        Bytes indices = image.indices;
        Bytes out;
        ASSERT_TRUE(encodeLossyImageData(indices.data(), image.width, image.height, palette.data(), nullptr, -1, 0, out))
            << image.name;
        EXPECT_EQ(out, exactImageData(image.width, image.height, image.indices)) << image.name;
        EXPECT_EQ(indices, image.indices) << image.name;
    }
}

// Where no other colour is within the bound the search has only the exact
// strings to take, so it must write the exact coder's bytes: the clear codes,
// the width changes and a string followed by itself as that coder has them.
TEST(LossyLZW, NoColourWithinTheBoundGivesTheExactBytes) {
    const Bytes palette = gridPalette();
    std::mt19937 random(3);
    for (const IndexImage& image : indexImages()) {
        // Targets anywhere: they widen what a pixel may show, but no other
        // colour is near enough to the input colour.
        Bytes targets(3 * image.indices.size());
        for (uint8_t& channel : targets) channel = static_cast<uint8_t>(random());
        for (int32_t transparent : {-1, 3}) {
            for (bool withTargets : {false, true}) {
                const std::string name = image.name + ", transparent " + std::to_string(transparent) +
                                         (withTargets ? ", random targets" : "");
                Bytes indices = image.indices;
                Bytes out;
                ASSERT_TRUE(encodeLossyImageData(indices.data(), image.width, image.height, palette.data(),
                                                 withTargets ? targets.data() : nullptr, transparent, 63, out))
                    << name;
                const Bytes want = exactImageData(image.width, image.height, image.indices);
                EXPECT_EQ(out.size(), want.size()) << name;
                EXPECT_TRUE(out == want) << name << ": have other bytes than the exact coder's";
                EXPECT_EQ(indices, image.indices) << name;
            }
        }
    }
}

TEST(LossyLZW, DecodesToTheReturnedIndicesWithinTheBound) {
    for (const Picture& picture : pictures()) {
        for (bool withTarget : {false, true}) {
            for (int32_t level : {1, 10, 20, 40, 80, 300, 100000}) {
                const std::string name = picture.name + (withTarget ? " with targets" : "") + " at level " +
                                         std::to_string(level);
                Bytes indices = picture.indices;
                Bytes out;
                ASSERT_TRUE(encodeLossyImageData(indices.data(), picture.width, picture.height, picture.palette.data(),
                                                 withTarget ? picture.rgb.data() : nullptr, -1, level, out))
                    << name;
                EXPECT_EQ(decodedIndices(picture.width, picture.height, picture.palette, out, name), indices) << name;
                int32_t worst = 0;
                for (size_t p = 0; p < indices.size(); ++p) {
                    const uint8_t* target = withTarget ? &picture.rgb[3 * p] : &picture.palette[3 * picture.indices[p]];
                    const int32_t extra = distance(target, &picture.palette[3 * indices[p]]) -
                                          distance(target, &picture.palette[3 * picture.indices[p]]);
                    worst = std::max(worst, extra);
                }
                EXPECT_LE(worst, lossyBound(level)) << name << ": have a pixel " << worst
                                                    << " further from its target than its input, want at most "
                                                    << lossyBound(level);
            }
        }
    }
}

TEST(LossyLZW, LargerLevelsNeverWriteMore) {
    for (const Picture& picture : pictures()) {
        size_t previous = exactImageData(picture.width, picture.height, picture.indices).size();
        for (int32_t level : {10, 20, 40, 80, 160, 320}) {
            Bytes indices = picture.indices;
            Bytes out;
            ASSERT_TRUE(encodeLossyImageData(indices.data(), picture.width, picture.height, picture.palette.data(),
                                             picture.rgb.data(), -1, level, out));
            EXPECT_LE(out.size(), previous) << picture.name << " at level " << level << ": have " << out.size()
                                            << " bytes, want no more than the level before";
            previous = out.size();
        }
    }
}

TEST(LossyLZW, TargetsOfTheInputColoursAreNoTargets) {
    const Picture& photo = pictures()[0];
    Bytes targets;
    for (uint8_t index : photo.indices) targets.insert(targets.end(), &photo.palette[3 * index], &photo.palette[3 * index + 3]);
    Bytes withTargets = photo.indices;
    Bytes without = photo.indices;
    Bytes outWith;
    Bytes outWithout;
    ASSERT_TRUE(encodeLossyImageData(withTargets.data(), photo.width, photo.height, photo.palette.data(), targets.data(), -1,
                                     40, outWith));
    ASSERT_TRUE(encodeLossyImageData(without.data(), photo.width, photo.height, photo.palette.data(), nullptr, -1, 40,
                                     outWithout));
    EXPECT_TRUE(outWith == outWithout) << "have other bytes with the input colours as targets than without targets";
    EXPECT_TRUE(outWith.size() < exactImageData(photo.width, photo.height, photo.indices).size())
        << "have no saving at level 40";
}

// Transparent pixels among opaque ones whose colour the transparent entry
// shares, and among opaque colours all within the bound of each other: the
// most tempting case for a swap either way.
TEST(LossyLZW, TransparencyStaysExact) {
    Bytes palette(768);
    for (int k = 0; k < 256; ++k) {
        palette[3 * k] = static_cast<uint8_t>(100 + k % 8);
        palette[3 * k + 1] = static_cast<uint8_t>(100 + k / 8 % 8);
        palette[3 * k + 2] = 100;
    }
    const int32_t transparent = 9;
    std::mt19937 random(5);
    for (int32_t runOf : {1, 3, 40}) {
        const int32_t width = 200;
        const int32_t height = 50;
        Bytes input(static_cast<size_t>(width) * height);
        for (size_t p = 0; p < input.size(); p += runOf) {
            const uint8_t index = random() % 4 == 0 ? transparent : static_cast<uint8_t>(random() % 16);
            for (size_t q = p; q < std::min(input.size(), p + runOf); ++q) input[q] = index;
        }
        for (int32_t level : {0, 5, 1000}) {
            const std::string name = "runs of " + std::to_string(runOf) + " at level " + std::to_string(level);
            Bytes indices = input;
            Bytes out;
            ASSERT_TRUE(encodeLossyImageData(indices.data(), width, height, palette.data(), nullptr, transparent, level, out))
                << name;
            EXPECT_EQ(decodedIndices(width, height, palette, out, name), indices) << name;
            for (size_t p = 0; p < input.size(); ++p) {
                ASSERT_EQ(input[p] == transparent, indices[p] == transparent)
                    << name << ", pixel " << p << ": have index " << int(indices[p]) << " for input " << int(input[p]);
            }
        }
    }
}

// A transparent pixel shows what lies beneath it: its entry's colour must not
// sway how the pixels after it are coded.
TEST(LossyLZW, TheTransparentEntrysColourDoesNotMatter) {
    const Picture& photo = pictures()[0];
    const int32_t transparent = 0;
    Bytes input = photo.indices;
    for (size_t p = 0; p < input.size(); ++p) {
        if (p % 7 == 3 || p % 50 < 6) input[p] = transparent;
        else if (input[p] == transparent) input[p] = 1;
    }
    Bytes first;
    for (const uint8_t colour : {0, 255}) {
        Bytes palette = photo.palette;
        for (int channel = 0; channel < 3; ++channel) palette[3 * transparent + channel] = colour;
        Bytes indices = input;
        Bytes out;
        ASSERT_TRUE(encodeLossyImageData(indices.data(), photo.width, photo.height, palette.data(), nullptr, transparent,
                                         60, out));
        if (first.empty()) {
            first = out;
        } else {
            EXPECT_TRUE(out == first) << "have other bytes when the transparent entry is white than when it is black";
        }
    }
}

// Rows of one colour between rows of a colour near it: the rows could reuse
// their neighbours' long strings, but the error carried along a row stops a
// run of the near colour once it adds up past the bound. At 0.8 of the bound
// no two neighbours both take it; at 0.4 runs are allowed and happen.
TEST(LossyLZW, CarriedErrorCutsRunsOfOneSign) {
    const int32_t level = 100;
    struct Case {
        const char* name;
        uint8_t near[3];  // index 1; index 0 is 100, 100, 100
        int32_t longestRunAtMost;
        int32_t longestRunAtLeast;
    };
    const Case cases[] = {{"0.8 of the bound away", {114, 113, 113}, 1, 0}, {"0.4 of the bound away", {107, 107, 106}, 300, 10}};
    for (const Case& c : cases) {
        Bytes palette(768, 0);
        for (int channel = 0; channel < 3; ++channel) {
            palette[channel] = 100;
            palette[3 + channel] = c.near[channel];
        }
        for (int k = 2; k < 256; ++k) palette[3 * k] = 255;  // far from both
        const int32_t width = 300;
        const int32_t height = 8;
        Bytes input(static_cast<size_t>(width) * height);
        for (size_t p = 0; p < input.size(); ++p) input[p] = (p / width) % 2 == 0 ? 1 : 0;
        Bytes indices = input;
        Bytes out;
        ASSERT_TRUE(encodeLossyImageData(indices.data(), width, height, palette.data(), nullptr, -1, level, out)) << c.name;
        int32_t longest = 0;
        int32_t run = 0;
        for (size_t p = 0; p < input.size(); ++p) {
            run = input[p] == 0 && indices[p] == 1 && p % width > 0 ? run + 1 : input[p] == 0 && indices[p] == 1;
            longest = std::max(longest, run);
        }
        EXPECT_LE(longest, c.longestRunAtMost) << c.name << ": have a run of " << longest << " pixels showing the near colour";
        EXPECT_GE(longest, c.longestRunAtLeast) << c.name << ": have a run of " << longest << " pixels showing the near colour";
    }
}

TEST(LossyLZW, SameBytesEveryTimeAndFromAReusedCoder) {
    LossyLZWCoder reused;
    for (int round = 0; round < 2; ++round) {
        for (const Picture& picture : pictures()) {
            for (int32_t level : {7, 60}) {
                const std::string name = picture.name + " at level " + std::to_string(level) + ", round " +
                                         std::to_string(round);
                Bytes fresh = picture.indices;
                Bytes again = picture.indices;
                Bytes freshOut = {1, 2, 3};
                Bytes againOut = {1, 2, 3};
                ASSERT_TRUE(encodeLossyImageData(fresh.data(), picture.width, picture.height, picture.palette.data(),
                                                 picture.rgb.data(), 17, level, freshOut));
                ASSERT_TRUE(reused.encode(again.data(), picture.width, picture.height, picture.palette.data(),
                                          picture.rgb.data(), 17, level, againOut));
                EXPECT_TRUE(freshOut == againOut) << name << ": have other bytes from the reused coder";
                EXPECT_EQ(fresh, again) << name;
                EXPECT_EQ(Bytes(freshOut.begin(), freshOut.begin() + 3), (Bytes{1, 2, 3})) << name << ": appended";
            }
        }
    }
}

// The faster search must weigh the same strings as the plain one: the same
// bytes and the same shown indices, with and without targets and a
// transparent index, from the levels where only equal colours may stand in
// to those where the search runs out of budget on every code.
TEST(LossyLZW, FastSearchWritesThePlainSearchsBytes) {
    for (const Picture& picture : pictures()) {
        for (int32_t level : {1, 7, 25, 60, 200, 3000}) {
            for (const bool targets : {false, true}) {
                for (const int32_t transparent : {-1, 17}) {
                    const std::string name = picture.name + " at level " + std::to_string(level) +
                                             (targets ? ", targets" : "") + ", transparent " +
                                             std::to_string(transparent);
                    const auto coded = [&](bool plain, Bytes& indices) {
                        LossyLZWCoder::forcePlain(plain);
                        Bytes out;
                        EXPECT_TRUE(encodeLossyImageData(indices.data(), picture.width, picture.height,
                                                         picture.palette.data(), targets ? picture.rgb.data() : nullptr,
                                                         transparent, level, out))
                            << name;
                        LossyLZWCoder::forcePlain(false);
                        return out;
                    };
                    Bytes plainIndices = picture.indices;
                    Bytes fastIndices = picture.indices;
                    const Bytes plainOut = coded(true, plainIndices);
                    const Bytes fastOut = coded(false, fastIndices);
                    EXPECT_TRUE(fastOut == plainOut) << name << ": have " << fastOut.size() << " bytes, want the plain "
                                                     << plainOut.size() << " bytes";
                    EXPECT_TRUE(fastIndices == plainIndices) << name << ": have other shown indices than the plain";
                }
            }
        }
    }
}

// A caller may append frame after frame to one buffer: it must grow the way
// a vector grows, not by each image's size, or the copying grows with the
// square of the frame count.
TEST(LossyLZW, AppendingImagesGrowsTheBufferRarely) {
    const Bytes palette = gridPalette();
    for (int32_t level : {0, 9}) {
        Bytes out;
        int32_t growths = 0;
        for (int image = 0; image < 2000; ++image) {
            Bytes indices = {static_cast<uint8_t>(image), 7, 7, 7};
            const size_t capacity = out.capacity();
            ASSERT_TRUE(encodeLossyImageData(indices.data(), 2, 2, palette.data(), nullptr, -1, level, out));
            growths += out.capacity() != capacity;
        }
        EXPECT_LE(growths, 40) << "level " << level << ": have the buffer grown " << growths << " times over 2000 images";
    }
}

TEST(LossyLZW, BadArgumentsLeaveEverythingAsItWas) {
    const Bytes palette = gridPalette();
    const Bytes input(12, 4);
    struct Case {
        const char* name;
        int32_t width;
        int32_t height;
        bool noIndices;
        bool noPalette;
        int32_t transparent;
        int32_t level;
    };
    const Case cases[] = {
        {"negative width", -1, 3, false, false, -1, 10}, {"height past 65535", 4, 65536, false, false, -1, 10},
        {"no indices", 4, 3, true, false, -1, 10},       {"no palette", 4, 3, false, true, -1, 10},
        {"transparent 256", 4, 3, false, false, 256, 10}, {"transparent -2", 4, 3, false, false, -2, 10},
        {"negative level", 4, 3, false, false, -1, -1},
    };
    for (const Case& c : cases) {
        Bytes indices = input;
        Bytes out = {9};
        EXPECT_FALSE(encodeLossyImageData(c.noIndices ? nullptr : indices.data(), c.width, c.height,
                                          c.noPalette ? nullptr : palette.data(), nullptr, c.transparent, c.level, out))
            << c.name;
        EXPECT_EQ(out, Bytes{9}) << c.name;
        EXPECT_EQ(indices, input) << c.name;
    }
}

}  // namespace
