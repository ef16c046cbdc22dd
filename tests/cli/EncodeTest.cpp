// The encode paths of the flickerloom tool: every way in (PNG files of each
// type, raw frames from a file or standard input, the demo) and every
// option, each checked against the Flickerloom class driven the same way and
// against giflib's reading of the file.

#include <png.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CliRunner.h"
#include "GifDecode.h"
#include "PngFixtures.h"
#include "encoder/Flickerloom.h"

namespace {

using Pixels = std::vector<uint8_t>;
using Setters = std::function<void(Flickerloom&)>;

// What the tool does when given no options.
void toolDefaults(Flickerloom& encoder) {
    // A repeat of 0 is read back as loop count 0. Setters that leave this call out give a file
    // whose loop count reads as -1, as the repeat_none case shows.
    encoder.setRepeat(0);
}

// `frameDelays`, in hundredths, set before each frame when given: what the
// tool does with a frame rate, carrying the rounding from frame to frame.
std::string encodeWithClass(const std::vector<Pixels>& frames, uint32_t width, uint32_t height,
                            const Setters& setters, const std::vector<int>& frameDelays = {}) {
    // Gives the reference stream: settings first, then start(), the frames in order and finish(),
    // after which the whole GIF is taken from the stream. A frame that is refused is reported here
    // but does not stop the rest.
    Flickerloom encoder;
    setters(encoder);
    encoder.start();
    for (size_t i = 0; i < frames.size(); ++i) {
        // Hundredths become the milliseconds that setDelay() takes, so 12 is passed as 120. Frames
        // past the end of the list get no call of their own; an empty list leaves the delay to the
        // setters.
        if (i < frameDelays.size()) encoder.setDelay(frameDelays[i] * 10);
        // The count passed is in pixels, not bytes: a 32x24 frame passes 768 although its vector
        // holds 3072 bytes, four for each pixel.
        EXPECT_TRUE(encoder.addFrame(frames[i].data(), width * height, width, height));
    }
    encoder.finish();
    return encoder.getStream()->str();
}

// Makes a raw clip: frames back to back with no header or separator. The tool can split it only by
// the size on the command line, so --size has to match the frames' dimensions.
std::string concatenated(const std::vector<Pixels>& frames) {
    std::string bytes;
    for (const Pixels& frame : frames) bytes.append(frame.begin(), frame.end());
    return bytes;
}

// Compares without dumping kilobytes of binary into the failure message.
void expectSameBytes(const std::string& have, const std::string& want) {
    size_t firstDifference = 0;
    // Stops at the first unequal byte or at the end of the shorter string. If one string is a
    // prefix of the other, the offset reported is the shorter length.
    while (firstDifference < have.size() && firstDifference < want.size() &&
           have[firstDifference] == want[firstDifference]) {
        ++firstDifference;
    }
    EXPECT_TRUE(have == want) << "have " << have.size() << " bytes, want " << want.size()
                              << " bytes; first difference at byte " << firstDifference;
}

// Frames with a bright red, pure black and green area beside gradients, big
// enough that the quantiser samples rather than reading every pixel.
std::vector<Pixels> optionFrames(uint32_t width, uint32_t height) {
    std::vector<Pixels> frames;
    // The seed moves red by 40, which makes the two gradients differ. The casts wrap at 256: at x
    // = 31 with seed 1, 248 + 40 = 288 is stored as 32.
    for (int seed = 0; seed < 2; ++seed) {
        Pixels pixels;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                uint8_t red = static_cast<uint8_t>(x * 8 + seed * 40);
                uint8_t green = static_cast<uint8_t>(y * 10);
                uint8_t blue = static_cast<uint8_t>((x + y) * 5);
                // The three areas overlap and the last assignment wins: the green columns run the
                // full height, over the red rows at the top and the black rows at the bottom.
                // Pixel (0, 0) is therefore green.
                if (y < 4) red = 255, green = 0, blue = 0;
                if (y >= height - 4) red = green = blue = 0;
                if (x < 3) red = 0, green = 255, blue = 0;
                // Each pixel takes four bytes, a leading 0 and then red, green and blue. The frame
                // sizes and the raw clips in these tests rest on that layout.
                pixels.insert(pixels.end(), {0, red, green, blue});
            }
        }
        frames.push_back(pixels);
    }
    return frames;
}

// The palette is flat with three bytes an entry, so entry 5 starts at byte 15. A negative index
// must not get here; transparentNear() asserts that before calling.
const uint8_t* paletteEntry(const DecodedFrame& frame, int index) {
    return &frame.palette[static_cast<size_t>(index) * 3];
}

}  // namespace

// Test names and failure messages show the case's name, not its bytes.
void PrintTo(const PngKind& kind, std::ostream* out) {
    *out << kind.name;
}

namespace {

class CliPngEncode : public ::testing::TestWithParam<PngKind> {};

TEST_P(CliPngEncode, GivesTheBytesOfTheClassFedTheSamePixels) {
    const PngKind& kind = GetParam();
    constexpr uint32_t kWidth = 20;
    constexpr uint32_t kHeight = 14;
    ScratchDirectory scratch;
    // Named so that the order on the command line is not the sorted order.
    const std::vector<std::string> names = {"b.png", "c.png", "a.png"};
    std::vector<Pixels> frames;
    for (size_t i = 0; i < names.size(); ++i) {
        // Frames are kept in command-line order: b, c, a. Had the tool sorted its inputs, a.png
        // would come first and the comparison with the class would see the frames in another
        // order.
        frames.push_back(pixelsFor(kind, kWidth, kHeight, static_cast<int>(i)));
        ASSERT_TRUE(writePng(scratch.file(names[i]), kind, kWidth, kHeight, frames.back()));
    }

    // The three file names repeat the contents of names and have to stay in the same order.
    const CliRun run = runCli({"encode", "-q", "-o", "out.gif", "b.png", "c.png", "a.png"}, scratch.path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const std::string gif = readFile(scratch.file("out.gif"));
    expectSameBytes(gif, encodeWithClass(frames, kWidth, kHeight, toolDefaults));
    // The byte comparison shows only that tool and class agree; decoding shows that what they
    // agree on is a readable GIF with the expected frame count and screen size.
    const DecodedGif decoded = decodeGif(gif);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    EXPECT_EQ(decoded.frames.size(), 3u);
    EXPECT_EQ(decoded.screenWidth, static_cast<int>(kWidth));
    EXPECT_EQ(decoded.screenHeight, static_cast<int>(kHeight));
}

// Each row gives a name, a libpng colour type and a bit depth, then up to two flags: the first is
// set in the trns rows, the second in the interlaced one. To cover another kind of PNG, add a row.
const PngKind kPngKinds[] = {
    {"grey1", PNG_COLOR_TYPE_GRAY, 1},
    {"grey2", PNG_COLOR_TYPE_GRAY, 2},
    {"grey4", PNG_COLOR_TYPE_GRAY, 4},
    {"grey8", PNG_COLOR_TYPE_GRAY, 8},
    {"grey16", PNG_COLOR_TYPE_GRAY, 16},
    {"grey8_trns", PNG_COLOR_TYPE_GRAY, 8, true},
    {"grey_alpha8", PNG_COLOR_TYPE_GRAY_ALPHA, 8},
    {"grey_alpha16", PNG_COLOR_TYPE_GRAY_ALPHA, 16},
    {"rgb8", PNG_COLOR_TYPE_RGB, 8},
    {"rgb16", PNG_COLOR_TYPE_RGB, 16},
    {"rgb8_interlaced", PNG_COLOR_TYPE_RGB, 8, false, true},
    {"rgba8", PNG_COLOR_TYPE_RGB_ALPHA, 8},
    {"rgba16", PNG_COLOR_TYPE_RGB_ALPHA, 16},
    {"palette1", PNG_COLOR_TYPE_PALETTE, 1},
    {"palette4", PNG_COLOR_TYPE_PALETTE, 4},
    {"palette8_trns", PNG_COLOR_TYPE_PALETTE, 8, true},
};

// The names become part of the test names, so they must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(EveryPngType, CliPngEncode, ::testing::ValuesIn(kPngKinds),
                         [](const ::testing::TestParamInfo<PngKind>& info) { return std::string(info.param.name); });

// One option tried three ways: arguments go to the tool, setters make the same choice on the
// class, and check looks at the decoded result. A row whose arguments and setters drift apart
// fails the byte comparison.
struct OptionCase {
    const char* name;
    std::vector<std::string> arguments;
    // The same settings made on the class directly.
    Setters setters;
    // What giflib must find in the file.
    std::function<void(const DecodedGif&)> check;
    // Each frame's delay in hundredths, where the tool sets it frame by frame.
    std::vector<int> frameDelays = {};
};

// gtest finds this by argument-dependent lookup, so it has to stay in the same namespace as
// OptionCase.
void PrintTo(const OptionCase& option, std::ostream* out) {
    *out << option.name;
}

class CliOptionEncode : public ::testing::TestWithParam<OptionCase> {};

TEST_P(CliOptionEncode, ReachesTheBytes) {
    const OptionCase& option = GetParam();
    constexpr uint32_t kWidth = 32;
    constexpr uint32_t kHeight = 24;
    // The same frames go to the tool as a raw clip and to the class as vectors, so only the
    // settings of the case can make the bytes differ.
    const std::vector<Pixels> frames = optionFrames(kWidth, kHeight);
    ScratchDirectory scratch;
    writeFile(scratch.file("frames.raw"), concatenated(frames));

    std::vector<std::string> arguments = {"encode", "-q", "--size", "32x24", "-o", "out.gif"};
    // The case's options go after the fixed ones and before the input file, which stays last.
    arguments.insert(arguments.end(), option.arguments.begin(), option.arguments.end());
    arguments.push_back("frames.raw");
    const CliRun run = runCli(arguments, scratch.path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;

    const std::string gif = readFile(scratch.file("out.gif"));
    expectSameBytes(gif, encodeWithClass(frames, kWidth, kHeight, option.setters, option.frameDelays));
    const DecodedGif decoded = decodeGif(gif);
    ASSERT_TRUE(decoded.ok) << decoded.error;
    // This has to stop the test on a wrong count: some checks index frames 0 and 1 directly, and a
    // check run through expectEveryFrame() would pass on a GIF without frames.
    ASSERT_EQ(decoded.frames.size(), 2u);
    option.check(decoded);
}

// Runs check on the frames in turn, with the frame's number in the failure message. An ASSERT
// inside check leaves only that call, so later frames are still looked at.
void expectEveryFrame(const DecodedGif& gif, const std::function<void(const DecodedFrame&)>& check) {
    for (size_t i = 0; i < gif.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        check(gif.frames[i]);
    }
}

// The transparent index must name a palette entry near `rgb`.
std::function<void(const DecodedGif&)> transparentNear(uint32_t rgb, int disposal) {
    // rgb and disposal are captured by value because the returned function is kept in the case
    // table long after this call has ended. The inner lambda may capture by reference, as it is
    // used at once.
    return [rgb, disposal](const DecodedGif& gif) {
        expectEveryFrame(gif, [&](const DecodedFrame& frame) {
            ASSERT_GE(frame.transparentIndex, 0);
            const uint8_t* entry = paletteEntry(frame, frame.transparentIndex);
            // Splits 0xRRGGBB into components: 0x00FF00 gives 0, 255, 0. The palette is a
            // quantised one, so its entry need not hold the exact colour; a distance of up to 24
            // in each component is accepted.
            const int want[3] = {int(rgb >> 16), int((rgb >> 8) & 0xFF), int(rgb & 0xFF)};
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(entry[c], want[c], 24) << "component " << c << " of the transparent entry";
            }
            EXPECT_EQ(frame.disposal, disposal);
        });
    };
}

// Delays are given to the tool in milliseconds and read back in hundredths, so 70 becomes 7 and
// 250 becomes 25. Rows with --fps list their delays instead: 100 / 0.5 = 200 hundredths. The
// transparent rows expect disposal 2 unless --dispose asks for another. The quality row has
// nothing to check in the decoded file; QualityChangesTheBytes shows that the option has an
// effect.
const OptionCase kOptionCases[] = {
    {"defaults", {}, toolDefaults,
     [](const DecodedGif& gif) {
         // Without options: loop count 0, no delay, no transparent colour (index -1) and disposal
         // 0.
         EXPECT_EQ(gif.loopCount, 0);
         expectEveryFrame(gif, [](const DecodedFrame& frame) {
             EXPECT_EQ(frame.delay, 0);
             EXPECT_EQ(frame.transparentIndex, -1);
             EXPECT_EQ(frame.disposal, 0);
         });
     }},
    {"delay", {"--delay", "70"}, [](Flickerloom& e) { toolDefaults(e), e.setDelay(70); },
     [](const DecodedGif& gif) { expectEveryFrame(gif, [](const DecodedFrame& f) { EXPECT_EQ(f.delay, 7); }); }},
    {"delay_equals_form", {"--delay=250"}, [](Flickerloom& e) { toolDefaults(e), e.setDelay(250); },
     [](const DecodedGif& gif) { expectEveryFrame(gif, [](const DecodedFrame& f) { EXPECT_EQ(f.delay, 25); }); }},
    // 12.5 hundredths a frame: 12, then 13 to reach 25.
    {"fps", {"--fps", "8"}, toolDefaults,
     [](const DecodedGif& gif) {
         EXPECT_EQ(gif.frames[0].delay, 12);
         EXPECT_EQ(gif.frames[1].delay, 13);
     },
     {12, 13}},
    {"fractional_fps", {"--fps", "0.5"}, toolDefaults,
     [](const DecodedGif& gif) { expectEveryFrame(gif, [](const DecodedFrame& f) { EXPECT_EQ(f.delay, 200); }); },
     {200, 200}},
    {"repeat_count", {"--repeat", "3"}, [](Flickerloom& e) { e.setRepeat(3); },
     [](const DecodedGif& gif) { EXPECT_EQ(gif.loopCount, 3); }},
    {"repeat_none", {"--repeat", "none"}, [](Flickerloom&) {},
     [](const DecodedGif& gif) { EXPECT_EQ(gif.loopCount, -1); }},
    {"quality", {"--quality", "1"}, [](Flickerloom& e) { toolDefaults(e), e.setQuality(1); },
     [](const DecodedGif&) {}},
    {"transparent_red", {"--transparent", "ff0000"}, [](Flickerloom& e) { toolDefaults(e), e.setTransparent(0xFF0000); },
     transparentNear(0xFF0000, 2)},
    {"transparent_black", {"--transparent", "#000000"},
     [](Flickerloom& e) { toolDefaults(e), e.setTransparent(0xFF000000u); }, transparentNear(0x000000, 2)},
    {"dispose", {"--dispose", "1"}, [](Flickerloom& e) { toolDefaults(e), e.setDispose(1); },
     [](const DecodedGif& gif) { expectEveryFrame(gif, [](const DecodedFrame& f) { EXPECT_EQ(f.disposal, 1); }); }},
    {"dispose_with_transparency", {"--dispose", "3", "--transparent", "00FF00"},
     [](Flickerloom& e) { toolDefaults(e), e.setDispose(3), e.setTransparent(0x00FF00); },
     transparentNear(0x00FF00, 3)},
};

INSTANTIATE_TEST_SUITE_P(EveryOption, CliOptionEncode, ::testing::ValuesIn(kOptionCases),
                         [](const ::testing::TestParamInfo<OptionCase>& info) { return std::string(info.param.name); });

// Matching the class at quality 1 would also hold if both ignored the setting. Encoding the same
// clip at 1 and at 10 and finding different bytes rules that out.
TEST(CliOptionEncode, QualityChangesTheBytes) {
    const std::vector<Pixels> frames = optionFrames(32, 24);
    ScratchDirectory scratch;
    writeFile(scratch.file("frames.raw"), concatenated(frames));
    for (const char* quality : {"1", "10"}) {
        const CliRun run = runCli({"encode", "-q", "--size", "32x24", "--quality", quality, "-o",
                                   std::string("q") + quality + ".gif", "frames.raw"},
                                  scratch.path());
        ASSERT_EQ(run.exitStatus, 0) << run.err;
    }
    EXPECT_NE(readFile(scratch.file("q1.gif")), readFile(scratch.file("q10.gif")))
        << "quality 1 and 10 sample the frame differently, so the palettes differ";
}

TEST(CliRawEncode, StandardInputToStandardOutputStreamsTheClassBytes) {
    constexpr uint32_t kWidth = 32;
    constexpr uint32_t kHeight = 24;
    std::vector<Pixels> frames = optionFrames(kWidth, kHeight);
    // A third frame completes one round of the 6, 7, 7 delay pattern; two frames would show only 6
    // and 7.
    frames.push_back(frames.front());
    ScratchDirectory scratch;
    CliOptions options;
    options.workingDirectory = scratch.path();
    options.input = concatenated(frames);

    // The "-" after -o names standard output and the last "-" standard input. Leaving out -q keeps
    // the messages on, so this run also shows that they go to standard error and not in among the
    // GIF's bytes.
    const CliRun run = runCli({"encode", "--size", "32x24", "--fps", "15", "-o", "-", "-"}, options);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // 15 fps: 6.67 hundredths a frame, the rounding carried.
    expectSameBytes(run.out, encodeWithClass(frames, kWidth, kHeight, toolDefaults, {6, 7, 7}));
    EXPECT_NE(run.err.find("wrote standard output: 3 frames of 32x24"), std::string::npos) << run.err;
    // The working directory starts empty, so an output or temporary file left there would be
    // listed.
    EXPECT_TRUE(scratch.entries().empty()) << "nothing but standard output is written";
}

// Frames are quantised out of order on workers; their delays still follow
// the frames' order, so a 3.00 s clip at 15 fps plays 3.00 s.
TEST(CliRawEncode, FrameRateDelaysCarryTheRoundingOnEveryThreadCount) {
    std::vector<Pixels> frames;
    // At height 8 the red band takes rows 0 to 3 and the black one rows 4 to 7, so both seeds give
    // the same picture. What this test tells apart is the delays, not the frames.
    for (int i = 0; i < 45; ++i) frames.push_back(optionFrames(16, 8)[i % 2]);
    ScratchDirectory scratch;
    writeFile(scratch.file("frames.raw"), concatenated(frames));
    std::vector<int> want;
    // At 15 fps the frames end at 6.67, 13.33 and 20 hundredths; cut to whole numbers that is 6,
    // 13 and 20, so the delays are 6, 7 and 7. Fifteen rounds add up to 300. Rounding each frame
    // by itself would give 45 times 7, or 315.
    for (int i = 0; i < 15; ++i) want.insert(want.end(), {6, 7, 7});
    for (const char* threads : {"1", "4"}) {
        const CliRun run = runCli({"encode", "-q", "--size", "16x8", "--fps", "15", "--threads", threads, "-o",
                                   "out.gif", "frames.raw"},
                                  scratch.path());
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        const std::string gif = readFile(scratch.file("out.gif"));
        const DecodedGif decoded = decodeGif(gif);
        ASSERT_TRUE(decoded.ok) << decoded.error;
        std::vector<int> have;
        for (const DecodedFrame& frame : decoded.frames) have.push_back(frame.delay);
        EXPECT_EQ(have, want) << threads << " threads";
        // The pattern is also given to the class frame by frame, so the whole file has to match
        // and not just its delays.
        expectSameBytes(gif, encodeWithClass(frames, 16, 8, toolDefaults, want));
    }
}

TEST(CliRawEncode, ReplacesAnExistingFileOnlyWithTheCompleteGif) {
    const std::vector<Pixels> frames = optionFrames(32, 24);
    ScratchDirectory scratch;
    writeFile(scratch.file("frames.raw"), concatenated(frames));
    // The older content has to be gone completely afterwards; bytes of it left over would break
    // the comparison with the class.
    writeFile(scratch.file("out.gif"), "an older file");

    const CliRun run = runCli({"encode", "--size", "32x24", "-o", "out.gif", "frames.raw"}, scratch.path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    expectSameBytes(readFile(scratch.file("out.gif")), encodeWithClass(frames, 32, 24, toolDefaults));
    // The listing must hold just the clip and the result, so a temporary file left behind after
    // the replacement would show up as a third name.
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"frames.raw", "out.gif"}));
}

// Frames of noise, which codes to more than a byte a pixel.
std::vector<Pixels> noiseFrames(uint32_t width, uint32_t height, int count) {
    std::vector<Pixels> frames;
    // A fixed start makes the noise the same on every run. The state carries on from one frame to
    // the next, so the frames differ from each other.
    uint32_t state = 12345;
    for (int f = 0; f < count; ++f) {
        // size_t{width} makes the whole product a size_t rather than a 32-bit one.
        Pixels pixels(size_t{width} * height * 4);
        for (uint8_t& byte : pixels) {
            // The unsigned arithmetic wraps at 32 bits by design. The top byte is used because the
            // low bits of such a generator repeat after short periods.
            state = state * 1664525u + 1013904223u;
            byte = static_cast<uint8_t>(state >> 24);
        }
        frames.push_back(pixels);
    }
    return frames;
}

// Megabytes of GIF: the file is flushed to disk while it is still being
// written, on one thread (frames read through a mapping of the clip) and on
// several (frames copied).
TEST(CliRawEncode, WritesAGifOfMegabytesWhole) {
    constexpr uint32_t kWidth = 320;
    constexpr uint32_t kHeight = 240;
    // Sixteen frames of 320 x 240 are 1,228,800 pixels; at more than a byte a pixel the GIF passes
    // the million bytes asserted below.
    const std::vector<Pixels> frames = noiseFrames(kWidth, kHeight, 16);
    ScratchDirectory scratch;
    writeFile(scratch.file("clip.raw"), concatenated(frames));
    // One reference serves both runs, since the thread count must not change the bytes.
    const std::string want = encodeWithClass(frames, kWidth, kHeight, toolDefaults);
    // Guards the test itself: with a smaller GIF the runs below could pass without the output ever
    // growing to the size this test is about.
    ASSERT_GT(want.size(), 1000u * 1000u);

    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        const CliRun run =
            runCli({"encode", "-q", "--size", "320x240", "--threads", threads, "-o", "out.gif", "clip.raw"},
                   scratch.path());
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        expectSameBytes(readFile(scratch.file("out.gif")), want);
        EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"clip.raw", "out.gif"}));
    }
}

// Memory holds a few frames per thread however long the clip: ten times the
// frames, each read from the file and quantised, take hardly more of it.
// AddressSanitizer keeps freed memory aside, so its builds would grow anyway.
TEST(CliRawEncode, NeedsNoMoreMemoryForALongerClip) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer holds on to freed memory";
#endif
    constexpr uint32_t kWidth = 160;
    constexpr uint32_t kHeight = 120;
    constexpr int kShortClip = 40;
    constexpr int kLongClip = 400;
    // Four distinct frames are repeated to fill both clips, so the frames of the long clip are of
    // the same kind as those of the short one and only their number differs.
    const std::vector<Pixels> distinct = noiseFrames(kWidth, kHeight, 4);
    ScratchDirectory scratch;
    for (int length : {kShortClip, kLongClip}) {
        std::string clip;
        for (int f = 0; f < length; ++f) clip.append(distinct[f % 4].begin(), distinct[f % 4].end());
        writeFile(scratch.file(std::to_string(length) + ".raw"), clip);
    }
    // The pixel data the long clip has beyond the short one: 360 frames of 76,800 bytes, or 27,000
    // kB. The limit below is a quarter of it, 6,750 kB.
    const long longClipKb = static_cast<long>(kLongClip - kShortClip) * kWidth * kHeight * 4 / 1024;

    for (const char* threads : {"1", "4"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        long peakKb[2] = {};
        // Short clip first, then long, with the same thread count, so the two peaks differ by what
        // the added frames cost.
        for (int i : {0, 1}) {
            const std::string clip = std::to_string(i == 0 ? kShortClip : kLongClip) + ".raw";
            const CliRun run = runCli(
                {"encode", "-q", "--size", "160x120", "--threads", threads, "-o", "out.gif", clip}, scratch.path());
            ASSERT_EQ(run.exitStatus, 0) << run.err;
            peakKb[i] = run.peakMemoryKb;
        }
        // Comparing two peaks cancels what the program needs whatever the clip's length. The
        // resident set also counts the pages of a mapped file while they stay in memory, so a clip
        // read through a mapping and kept there whole would show here too.
        EXPECT_LT(peakKb[1] - peakKb[0], longClipKb / 4)
            << "have a peak of " << peakKb[1] << " kB for " << kLongClip << " frames against " << peakKb[0]
            << " kB for " << kShortClip << ", want less than " << longClipKb / 4
            << " kB more (the extra frames take " << longClipKb << " kB)";
    }
}

TEST(CliDemo, RendersAMovingColourfulLoop) {
    ScratchDirectory scratch;
    // With no -o the demo writes demo.gif into the working directory, which is why the test runs
    // it in a scratch one.
    const CliRun run = runCli({"demo"}, scratch.path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.err.find("wrote demo.gif"), std::string::npos) << run.err;

    const DecodedGif gif = decodeGif(readFile(scratch.file("demo.gif")));
    ASSERT_TRUE(gif.ok) << gif.error;
    EXPECT_GE(gif.screenWidth, 480);
    EXPECT_GE(gif.screenHeight, 270);
    // Stops the test on a short GIF; the loop below would have little or nothing to look at.
    ASSERT_GE(gif.frames.size(), 48u);
    EXPECT_EQ(gif.loopCount, 0);
    for (size_t i = 0; i < gif.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        const DecodedFrame& frame = gif.frames[i];
        // Four hundredths a frame is 25 frames a second, so the 48 frames required above last at
        // least 1.92 seconds.
        EXPECT_EQ(frame.delay, 4);
        // Smooth gradients fill the palette.
        std::vector<bool> used(256);
        // Marks the palette entries that pixels refer to, so the count below is of colours in use
        // and not of the palette's size.
        for (uint8_t index : frame.indices) used[index] = true;
        EXPECT_GE(std::count(used.begin(), used.end(), true), 200);
        // Motion: no frame repeats the one before it.
        if (i > 0) {
            const DecodedFrame& previous = gif.frames[i - 1];
            // Indices alone do not settle it, since the same indices under another palette are
            // another picture. A frame counts as a repeat only when both are equal.
            EXPECT_FALSE(frame.indices == previous.indices && frame.palette == previous.palette);
        }
    }
}

TEST(CliDemo, IsTheSameOnEveryRunAndTakesEncodeOptions) {
    ScratchDirectory scratch;
    const CliRun first = runCli({"demo", "-q", "-o", "first.gif"}, scratch.path());
    // The second run changes delay, repeat and destination, none of which may alter the pictures.
    const CliRun second = runCli({"demo", "-q", "--delay", "100", "--repeat", "none", "-o", "-"}, scratch.path());
    ASSERT_EQ(first.exitStatus, 0) << first.err;
    ASSERT_EQ(second.exitStatus, 0) << second.err;
    EXPECT_TRUE(first.err.empty() && second.err.empty()) << "--quiet: " << first.err << second.err;

    const DecodedGif a = decodeGif(readFile(scratch.file("first.gif")));
    const DecodedGif b = decodeGif(second.out);
    // Both must have decoded before the frames are compared, and the counts must agree before a's
    // index is used on b.
    ASSERT_TRUE(a.ok && b.ok) << a.error << b.error;
    EXPECT_EQ(b.loopCount, -1);
    ASSERT_EQ(a.frames.size(), b.frames.size());
    for (size_t i = 0; i < a.frames.size(); ++i) {
        SCOPED_TRACE("frame " + std::to_string(i));
        EXPECT_EQ(b.frames[i].delay, 10);
        // Whole files cannot be compared here because delay and loop count differ by design, so
        // the decoded indices and palettes are. Equality across two processes also shows that the
        // demo does not vary from run to run.
        EXPECT_TRUE(a.frames[i].indices == b.frames[i].indices && a.frames[i].palette == b.frames[i].palette);
    }
}

// A clip long enough that the frames in flight wrap around the pipeline's
// ring several times. An orange patch comes and goes,
// so the transparent index of a frame depends on the entries that earlier
// frames used.
std::vector<Pixels> movingClip(uint32_t width, uint32_t height, int count) {
    std::vector<Pixels> frames;
    for (int f = 0; f < count; ++f) {
        Pixels pixels;
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                // The f terms shift the gradients from frame to frame, so a frame written out of
                // its place would change the bytes.
                uint8_t red = static_cast<uint8_t>(x * 5 + f * 9);
                uint8_t green = static_cast<uint8_t>(y * 7 + (x * y + f) % 13);
                // The subtraction may go below zero; it is unsigned, so it wraps and the cast
                // keeps the low byte. At x = y = 0 in frame 1, -11 is stored as 245.
                uint8_t blue = static_cast<uint8_t>((x + y) * 3 - f * 11);
                // The 6x6 patch is in frames 1, 4, 7 and so on up to 22, eight of the 23. Its
                // colour is fa8004, the one the transparency_and_disposal case names as
                // transparent; the two have to change together.
                if (f % 3 == 1 && x < 6 && y < 6) red = 250, green = 128, blue = 4;
                pixels.insert(pixels.end(), {0, red, green, blue});
            }
        }
        frames.push_back(pixels);
    }
    return frames;
}

// Like OptionCase but without a check on the decoded file, as these tests compare bytes alone.
struct ThreadsCase {
    const char* name;
    std::vector<std::string> arguments;
    Setters setters;
};

void PrintTo(const ThreadsCase& threads, std::ostream* out) {
    *out << threads.name;
}

class CliThreads : public ::testing::TestWithParam<ThreadsCase> {};

TEST_P(CliThreads, GiveTheBytesOfOneThread) {
    const ThreadsCase& threadsCase = GetParam();
    constexpr uint32_t kWidth = 48;
    constexpr uint32_t kHeight = 30;
    const std::vector<Pixels> frames = movingClip(kWidth, kHeight, 23);
    ScratchDirectory scratch;
    writeFile(scratch.file("clip.raw"), concatenated(frames));
    // The class's own stream is the reference for all four runs, so the thread counts are held to
    // the same bytes as each other too.
    const std::string want = encodeWithClass(frames, kWidth, kHeight, threadsCase.setters);

    // The empty string stands for leaving --threads out, which tests the tool's own choice of
    // thread count.
    for (const std::string threads : {"1", "4", "7", ""}) {
        SCOPED_TRACE(threads.empty() ? "default threads" : "--threads " + threads);
        // The size repeats kWidth and kHeight, since a raw clip does not carry its dimensions.
        std::vector<std::string> arguments = {"encode", "-q", "--size", "48x30", "-o", "out.gif"};
        if (!threads.empty()) arguments.insert(arguments.end(), {"--threads", threads});
        arguments.insert(arguments.end(), threadsCase.arguments.begin(), threadsCase.arguments.end());
        arguments.push_back("clip.raw");
        const CliRun run = runCli(arguments, scratch.path());
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        expectSameBytes(readFile(scratch.file("out.gif")), want);
    }
}

// The setters repeat the arguments of their row on the class. The last row combines transparency,
// disposal and delay, so state that passes from frame to frame is exercised together with the
// order in which threads finish.
const ThreadsCase kThreadsCases[] = {
    {"defaults", {}, toolDefaults},
    {"best_quality", {"--quality", "1"}, [](Flickerloom& e) { toolDefaults(e), e.setQuality(1); }},
    {"transparency_and_disposal", {"--transparent", "fa8004", "--dispose", "1", "--delay", "30"},
     [](Flickerloom& e) { toolDefaults(e), e.setTransparent(0xFFFA8004u), e.setDispose(1), e.setDelay(30); }},
};

INSTANTIATE_TEST_SUITE_P(EveryCase, CliThreads, ::testing::ValuesIn(kThreadsCases),
                         [](const ::testing::TestParamInfo<ThreadsCase>& info) { return std::string(info.param.name); });

// The cases above read a raw clip; here the frames come from separate PNG files. Eight files on
// three threads give each thread more than one on average.
TEST(CliThreads, PngFilesGiveTheBytesOfOneThread) {
    const PngKind kind{"rgb8", PNG_COLOR_TYPE_RGB, 8};
    ScratchDirectory scratch;
    std::vector<std::string> arguments = {"encode", "-q", "--threads", "3", "-o", "out.gif"};
    std::vector<Pixels> frames;
    for (int i = 0; i < 8; ++i) {
        frames.push_back(pixelsFor(kind, 21, 13, i));
        const std::string name = "f" + std::to_string(i) + ".png";
        ASSERT_TRUE(writePng(scratch.file(name), kind, 21, 13, frames.back()));
        // The file names join the command line in the order the pixels join frames, which is the
        // order the class is fed below.
        arguments.push_back(name);
    }
    const CliRun run = runCli(arguments, scratch.path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    expectSameBytes(readFile(scratch.file("out.gif")), encodeWithClass(frames, 21, 13, toolDefaults));
}

}  // namespace
