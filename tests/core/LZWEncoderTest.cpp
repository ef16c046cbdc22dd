/*
 * Checks LZW image data in three ways: exact bytes and codes for tiny inputs, sub-block layout and
 * code widths for long ones, and agreement between two coders. Index buffers go through LZWEncoder
 * into a string stream, and decodeImageData() turns the bytes back into indices, codes with widths
 * and sub-block lengths, which are compared with the input and with positions worked out here.
 * LZWEncoderProbe reads the encoder's fields after encode(). The choice of coder is a class-wide
 * switch, which encodeWith() sets and then puts back to false.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "ImageData.h"
#include "Images.h"
#include "Probes.h"
#include "lzw/LZWEncoder.h"

namespace {

struct Encoded {
    std::string bytes;
    int32_t nextCode = 0;  // the encoder's next free code once it is done
};

// The encoder gets a pointer into the caller's vector, which lasts for the whole call even when it
// is a temporary. nextCode is read only after encode(), when it tells how many strings were made
// since the last clear.
Encoded encodeIndices(int32_t width, int32_t height, const std::vector<uint8_t>& indices, int32_t colorDepth = 8) {
    auto encoder = std::make_unique<LZWEncoder>(width, height, indices.data(), colorDepth);
    std::ostringstream out;
    encoder->encode(out);
    return {out.str(), LZWEncoderProbe::nextCode(*encoder)};
}

std::string codeList(const std::vector<LzwCode>& codes) {
    std::string text;
    for (const LzwCode& c : codes) {
        if (!text.empty()) text += ' ';
        text += std::to_string(c.code) + "/" + std::to_string(c.width);
    }
    return text;
}

// Width of the n-th code after a clear code (the clear itself not counted).
int widthAfterClear(size_t n) {
    // While the n-th code is written, the next free code is 257 + n, and the width grows once that
    // no longer fits. At n = 255 it is 512, so code 256 is the first with 10 bits; 1024 and 2048
    // give 768 and 1792 likewise. At n = 3839 it is 4096: the table is full and a clear follows,
    // still at 12 bits.
    if (n < 256) return 9;
    if (n < 768) return 10;
    if (n < 1792) return 11;
    return 12;
}

struct ByteExample {
    const char* name;
    int32_t width;
    int32_t height;
    std::vector<uint8_t> indices;
    int32_t colorDepth;
    const char* bytes;  // whole image data, hex
    const char* codes;  // code/width sequence, empty when not checked
};

TEST(LZWEncoder, WorkedExamplesGiveTheirBytesAndCodes) {
    // In the ten-pixel case the codes 5, 258, 259 and 260 cover runs of 1, 2, 3 and 4 pixels; with
    // clear and end that is 54 bits, hence 7 data bytes. At depth 1 the width becomes 4 after the
    // third index code, because the next free code, 8, needs four bits.
    const std::vector<ByteExample> examples = {
        {"1x1 index 0", 1, 1, {0}, 8, "08 04 00 01 04 04 00", "256/9 0/9 257/9"},
        {"1x1 index 200", 1, 1, {200}, 8, "08 04 00 91 05 04 00", "256/9 200/9 257/9"},
        {"ten pixels of 5", 10, 1, std::vector<uint8_t>(10, 5), 8, "08 07 00 0B 08 1C 48 30 20 00",
         "256/9 5/9 258/9 259/9 260/9 257/9"},
        {"no pixels", 0, 0, {}, 8, "08 03 00 03 02 00", "256/9 257/9"},
        {"width 5, height 0", 5, 0, {}, 8, "08 03 00 03 02 00", "256/9 257/9"},
        {"depth 1, 2x2", 2, 2, {0, 1, 1, 0}, 1, "02 03 44 02 05 00", "4/3 0/3 1/3 1/3 0/4 5/4"},
    };
    for (const ByteExample& example : examples) {
        SCOPED_TRACE(example.name);
        const std::string bytes = encodeIndices(example.width, example.height, example.indices, example.colorDepth).bytes;
        EXPECT_EQ(hex(bytes), example.bytes);
        const DecodedImageData decoded = decodeImageData(bytes);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(codeList(decoded.codes), example.codes);
        EXPECT_EQ(decoded.indices, example.indices);
    }
}

TEST(LZWEncoder, SinglePixelOfEveryIndex) {
    for (int p = 0; p < 256; ++p) {
        SCOPED_TRACE("index " + std::to_string(p));
        // Three 9-bit codes are packed from the lowest bit up. The top bit of 256 lands in bit 0
        // of the second data byte, so the index is shifted by one and its top bit spills into the
        // third: index 200 gives 401 % 256 = 0x91, then 0x04 + 1 = 0x05.
        const std::string want = {0x08, 0x04, 0x00, static_cast<char>((2 * p + 1) % 256), static_cast<char>(0x04 + p / 128),
                                  0x04, 0x00};
        EXPECT_EQ(hex(encodeIndices(1, 1, {static_cast<uint8_t>(p)}).bytes), hex(want));
    }
}

// Runs of 1 to 140 pixels cover 9870 of the 10000, and a 141st code takes the remaining 130. With
// clear and end, 143 codes of 9 bits are 1287 bits, or 161 bytes.
TEST(LZWEncoder, HundredByHundredOfOneIndexIsOneSubBlockOfNineBitCodes) {
    const std::vector<uint8_t> indices(100 * 100, 77);
    const Encoded encoded = encodeIndices(100, 100, indices);
    const DecodedImageData decoded = decodeImageData(encoded.bytes);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.indices, indices);
    EXPECT_EQ(decoded.subBlockLengths, std::vector<int>{161});
    ASSERT_EQ(decoded.codes.size(), 143u) << "141 codes between the clear and the end code";
    EXPECT_EQ(decoded.codes.front().code, 256);
    EXPECT_EQ(decoded.codes.back().code, 257);
    for (const LzwCode& code : decoded.codes) EXPECT_EQ(code.width, 9) << "code " << code.code;
    // Each of the first 140 run codes adds a string, but the last one has no pixel after it and
    // adds none: 258 + 140 = 398.
    EXPECT_EQ(encoded.nextCode, 398);
    EXPECT_EQ(encoded.bytes.size(), decoded.length);
}

// A run of one index gives codes for runs of 1, 2, 3, ... pixels, all 9 bits
// wide here: 24976 pixels take 225 codes (254 bytes), 25200 take 226 (255).
TEST(LZWEncoder, SubBlocksHoldAtMost254Bytes) {
    struct Case {
        const char* name;
        int32_t width;
        int32_t height;
        std::vector<int> subBlocks;
    };
    const std::vector<Case> cases = {
        {"254 data bytes", 112, 223, {254}},
        {"255 data bytes", 100, 252, {254, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<uint8_t> indices(static_cast<size_t>(c.width * c.height), 3);
        const std::string bytes = encodeIndices(c.width, c.height, indices).bytes;
        const DecodedImageData decoded = decodeImageData(bytes);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_EQ(decoded.subBlockLengths, c.subBlocks);
        EXPECT_EQ(decoded.length, bytes.size()) << "the terminator follows the last sub-block and ends the data";
        // Byte 0 is the minimum code size, so byte 1 is the first sub-block's length. Without the
        // cast, a signed char would compare as -2.
        EXPECT_EQ(static_cast<uint8_t>(bytes[1]), 0xFE);
        EXPECT_EQ(decoded.indices, indices);
    }
}

// Long code streams: the string table fills, clear codes follow every 3839
// codes, and the widths grow exactly where a GIF decoder expects.
TEST(LZWEncoder, LongStreamsDecodeWithClearCodesAndWidthsInPlace) {
    // One generator feeds both buffers in turn, so changing the size of the noise also changes the
    // values in fewIndices.
    std::mt19937 random(7);
    std::vector<uint8_t> noise(200 * 200);
    for (uint8_t& index : noise) index = static_cast<uint8_t>(random() & 0xFF);
    std::vector<uint8_t> fewIndices(300 * 300);
    for (size_t i = 0; i < fewIndices.size(); ++i) fewIndices[i] = static_cast<uint8_t>((random() % 4) * 60);
    std::vector<uint8_t> pattern(512 * 512);
    for (size_t i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<uint8_t>((i * i / 7 + i / 512) & 0xFF);

    struct Case {
        const char* name;
        int32_t width;
        int32_t height;
        // A reference, so the buffers above must outlive the case list.
        const std::vector<uint8_t>& indices;
        size_t minimumClears;
    };
    const std::vector<Case> cases = {
        {"noise", 200, 200, noise, 4},
        {"four indices", 300, 300, fewIndices, 2},
        {"pattern", 512, 512, pattern, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = encodeIndices(c.width, c.height, c.indices).bytes;
        const DecodedImageData decoded = decodeImageData(bytes);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_TRUE(decoded.indices == c.indices) << "decoded indices differ from the buffer";
        EXPECT_EQ(decoded.length, bytes.size());
        EXPECT_TRUE(decoded.paddingIsZero);
        EXPECT_EQ(decoded.bytesAfterEndCode, 0u);
        // Only the last sub-block may be short. Writing i + 1 on the left avoids the unsigned wrap
        // that size() - 1 would give on an empty list.
        for (size_t i = 0; i + 1 < decoded.subBlockLengths.size(); ++i) EXPECT_EQ(decoded.subBlockLengths[i], 254);
        ASSERT_FALSE(decoded.subBlockLengths.empty());
        EXPECT_GE(decoded.subBlockLengths.back(), 1);
        EXPECT_LE(decoded.subBlockLengths.back(), 254);

        size_t clears = 0;
        size_t lastClear = 0;
        for (size_t i = 0; i < decoded.codes.size(); ++i) {
            const LzwCode& code = decoded.codes[i];
            if (code.code == 256) {
                EXPECT_EQ(i % 3840, 0u) << "clear code at " << i;
                // A later clear is still written at the full table's 12 bits; the width drops to 9
                // only for the code after it.
                EXPECT_EQ(code.width, i == 0 ? 9 : 12) << "clear code at " << i;
                lastClear = i;
                ++clears;
                continue;
            }
            EXPECT_EQ(code.width, widthAfterClear(i - lastClear))
                << "code " << i << " is the " << i - lastClear << "th after a clear";
            // One wrong width usually shifts everything after it, so stop at the first instead of
            // reporting thousands.
            if (code.width != widthAfterClear(i - lastClear)) break;
        }
        const size_t endAt = decoded.codes.size() - 1;
        EXPECT_EQ(decoded.codes[endAt].code, 257);
        // Counts the multiples of 3840 before the end code: with endAt = 8000, 7999 / 3840 + 1 =
        // 3, for the clears at 0, 3840 and 7680.
        EXPECT_EQ(clears, (endAt - 1) / 3840 + 1) << "a clear code at every multiple of 3840";
        EXPECT_GE(clears, c.minimumClears) << "the case is too short to fill the table";
    }
}

// The image data and the coder's fields after encode(), from the plain coder
// or from the buffered one that encode() takes unless the plain is forced.
struct CoderResult {
    std::string bytes;
    LZWEncoderProbe::Fields fields;
};

std::unique_ptr<CoderResult> encodeWith(bool plain, const std::vector<uint8_t>& indices, int32_t colorDepth) {
    LZWEncoder::forcePlain(plain);
    auto encoder = std::make_unique<LZWEncoder>(static_cast<int32_t>(indices.size()), 1, indices.data(), colorDepth);
    std::ostringstream out;
    encoder->encode(out);
    // Other tests share this switch, so it must go back to false or they would run the plain
    // coder.
    LZWEncoder::forcePlain(false);
    return std::unique_ptr<CoderResult>(new CoderResult{out.str(), LZWEncoderProbe::fields(*encoder)});
}

std::vector<uint8_t> randomIndices(size_t count, uint32_t lowest, uint32_t distinct, uint32_t seed) {
    std::mt19937 random(seed);
    std::vector<uint8_t> indices(count);
    // distinct must not be zero, and lowest + distinct must stay within 256 or the cast wraps: 240
    // and 16 give 240 to 255.
    for (uint8_t& index : indices) index = static_cast<uint8_t>(lowest + random() % distinct);
    return indices;
}

// Where the buffered coder's own flow has edges: the string table filling
// at the very last pixel (found with the plain coder: then no string has
// been made since the clear), the strings of a few indices meeting in the
// table, and small code sizes with their narrow first codes.
TEST(LZWEncoder, BufferedCoderWritesThePlainBytesAndFields) {
    const std::vector<uint8_t> noise = randomIndices(4400, 0, 256, 17);
    size_t fillsAtLast = 0;
    for (size_t count = 3800; count <= noise.size() && fillsAtLast == 0; ++count) {
        const std::vector<uint8_t> head(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(count));
        // 258 is the first free code after a clear, so finding it here means that the clear came
        // and no string followed. Zero can stand for "not found" because the lengths start at
        // 3800.
        if (encodeWith(true, head, 8)->fields.nextCode == 258) fillsAtLast = count;
    }
    ASSERT_NE(fillsAtLast, 0u) << "no length of the noise fills the table at its last pixel";

    struct Case {
        std::string name;
        std::vector<uint8_t> indices;
        int32_t colorDepth;
    };
    const auto noiseOf = [&noise](size_t count) {
        return std::vector<uint8_t>(noise.begin(), noise.begin() + static_cast<std::ptrdiff_t>(count));
    };
    // At a reduced depth the indices must stay below 2^depth, where the clear and end codes begin:
    // four values at depth 2, eight at depth 3.
    const std::vector<Case> cases = {
        {"the table fills at the last pixel", noiseOf(fillsAtLast), 8},
        {"the table fills at the last but one", noiseOf(fillsAtLast + 1), 8},
        {"16 indices, 240 to 255, the table fills and clears", randomIndices(60000, 240, 16, 18), 8},
        {"16 indices, 0 to 15, the table fills and clears", randomIndices(60000, 0, 16, 19), 8},
        {"depth 2, the table fills and clears", randomIndices(60000, 0, 4, 20), 2},
        {"depth 3, the table fills and clears", randomIndices(60000, 0, 8, 21), 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<CoderResult> want = encodeWith(true, c.indices, c.colorDepth);
        const std::unique_ptr<CoderResult> have = encodeWith(false, c.indices, c.colorDepth);
        // Finds the first differing byte for the message; if one output is a prefix of the other,
        // this is the shorter length.
        size_t at = 0;
        while (at < have->bytes.size() && at < want->bytes.size() && have->bytes[at] == want->bytes[at]) ++at;
        EXPECT_TRUE(have->bytes == want->bytes) << "image data differs from byte " << at << ": have "
                                                << have->bytes.size() << " bytes, want " << want->bytes.size();
        EXPECT_TRUE(have->fields == want->fields) << "fields after encode() differ from the plain coder's";
        // Equal bytes show only that the two coders agree; decoding shows that what they agree on
        // is right.
        const DecodedImageData decoded = decodeImageData(have->bytes);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        EXPECT_TRUE(decoded.indices == c.indices) << "decoded indices differ from the buffer";
    }
}

}  // namespace
