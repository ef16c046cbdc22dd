// The command's optimising options: the same bytes on every thread count,
// the class's bytes, --small as its parts, and the note about ignored alpha.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "CliRunner.h"
#include "GifDecode.h"
#include "RawClip.h"
#include "PngFixtures.h"
#include "SyntheticImages.h"
#include "encoder/Flickerloom.h"

namespace {

using synthetic::Picture;

// The box is 16 wide and starts at x = 4 * f, so in frame 13, the last, it covers 52 to 67 and
// still fits in the width. More frames or a narrower clip would bring the x < kWidth check into
// play.
constexpr uint32_t kWidth = 80;
constexpr uint32_t kHeight = 48;

// A photo with a box sliding over it, full-motion frames between, and alpha
// that --alpha reads: the box's edge is transparent in some frames.
std::vector<std::vector<uint8_t>> clipFrames() {
    const std::vector<uint8_t> photo = synthetic::hostFrame(Picture::Photo, kWidth, kHeight, 5);
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t f = 0; f < 14; ++f) {
        // Frame 6 replaces every background pixel, so the optimiser meets a full change on the way
        // in and another on the way back to the photo in frame 7.
        std::vector<uint8_t> frame = f == 6 ? synthetic::hostFrame(Picture::Noise, kWidth, kHeight, 9) : photo;
        for (uint32_t y = 10; y < 30; ++y) {
            for (uint32_t x = 4 * f; x < 4 * f + 16 && x < kWidth; ++x) {
                uint8_t* p = &frame[4 * (y * kWidth + x)];
                // Alpha is the first byte of a pixel. One diagonal in three of the box is clear,
                // and adding f shifts those diagonals from frame to frame.
                p[0] = (x + y + f) % 3 == 0 ? 0 : 255;
                // The cast wraps from frame 7 on: 40 * 7 = 280 is stored as 24.
                p[1] = static_cast<uint8_t>(40 * f);
                p[2] = 200;
                p[3] = static_cast<uint8_t>(x * 3);
            }
        }
        frames.push_back(frame);
    }
    return frames;
}

RawClip makeClip() { return RawClip(clipFrames(), kWidth, kHeight); }

// Gives the bytes the command has to match. The settings run before start(), and whatever they
// leave alone stays at the class's default, so a command default that differs from the class's
// shows up as a mismatch.
std::string encodeWithClass(const RawClip& clip, const std::function<void(Flickerloom&)>& settings) {
    Flickerloom encoder;
    encoder.setRepeat(0);
    settings(encoder);
    encoder.start();
    for (const std::vector<uint8_t>& frame : clip.frames()) {
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and this
        // function returns a string.
        EXPECT_TRUE(encoder.addFrame(frame.data(), kWidth * kHeight, kWidth, kHeight));
    }
    encoder.finish();
    return encoder.getStream()->str();
}

struct ModeCase {
    // Becomes part of the test's name through the generator at the end of the instantiation, so it
    // must be unique and hold only letters, digits and underscores.
    const char* name;
    std::vector<std::string> options;
    // The same request as the options, made through the class's setters. The two are paired by
    // hand, so change them together.
    std::function<void(Flickerloom&)> settings;
};

// GoogleTest finds this by argument lookup and prints the name in place of the struct's raw bytes.
void PrintTo(const ModeCase& c, std::ostream* out) { *out << c.name; }

// The parameterised tests run as Cases/OptimizeOptions, while the plain tests further down run as
// OptimizeOptions, so a filter on the bare suite name misses the cases.
class OptimizeOptions : public ::testing::TestWithParam<ModeCase> {};

TEST_P(OptimizeOptions, WriteTheClassesBytesOnAnyThreadCount) {
    const ModeCase& c = GetParam();
    const RawClip clip = makeClip();
    const std::string want = encodeWithClass(clip, c.settings);
    // Checked first, since two equal but broken outputs would otherwise pass the comparison below.
    ASSERT_TRUE(decodeGif(want).ok) << c.name;
    for (const char* threads : {"1", "2", "5"}) {
        std::vector<std::string> options = c.options;
        options.insert(options.end(), {"--threads", threads});
        // Compared inside EXPECT_TRUE so that a failure prints the message and not two binary
        // GIFs.
        EXPECT_TRUE(clip.encode(options) == want) << c.name << " --threads " << threads
                                                  << ": the GIF differs from the class's";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OptimizeOptions,
    ::testing::Values(
        ModeCase{"optimize", {"--optimize"}, [](Flickerloom& e) { e.setOptimize(true); }},
        ModeCase{"small", {"--small"},
                 [](Flickerloom& e) {
                     e.setOptimize(true);
                     e.setRefine(4);
                     e.setLossy(25);
                 }},
        ModeCase{"small_lossy_0_alpha", {"--small", "--lossy", "0", "--alpha"},
                 [](Flickerloom& e) {
                     // No setLossy here: --lossy 0 must cancel the preset's 25 and land on the
                     // class's default.
                     e.setOptimize(true);
                     e.setRefine(4);
                     e.setAlpha(true);
                 }},
        ModeCase{"optimize_transparent", {"--optimize", "--transparent", "c8c8c8", "--quality", "3"},
                 [](Flickerloom& e) {
                     e.setOptimize(true);
                     e.setTransparent(0xFF000000u | 0xC8C8C8u);
                     e.setQuality(3);
                 }}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

TEST(OptimizeOptions, SmallIsItsPartsAndLaterOptionsOverrideThem) {
    const RawClip clip = makeClip();
    EXPECT_TRUE(clip.encode({"--small"}) == clip.encode({"--optimize", "--refine", "4", "--lossy", "25"}));
    // An option after the preset replaces just that part: refinement goes, lossy 25 stays.
    EXPECT_TRUE(clip.encode({"--small", "--refine", "0"}) == clip.encode({"--optimize", "--lossy", "25"}));
    // The other way round the preset wins, so order on the command line decides.
    EXPECT_TRUE(clip.encode({"--refine", "0", "--small"}) == clip.encode({"--small"}));
}

TEST(OptimizeOptions, BadLossyLevelsAreUsageErrors) {
    // One value too high, one negative that also looks like an option, and one that is no number.
    // The error has to name --lossy for each.
    for (const std::string value : {"201", "-1", "x"}) {
        const CliRun run = runCli({"encode", "--lossy", value, "--size", "8x8", "-o", "out.gif", "-"});
        EXPECT_EQ(run.exitStatus, 2) << "--lossy " << value;
        EXPECT_NE(run.err.find("--lossy"), std::string::npos) << run.err;
    }
}

TEST(OptimizeOptions, DisposeIsAUsageErrorWhereFramesChooseTheirOwn) {
    // Each mode is tried alone, so --alpha has to refuse --dispose even without --optimize.
    for (const char* mode : {"--optimize", "--small", "--alpha"}) {
        const CliRun run = runCli({"encode", mode, "--dispose", "2", "--size", "8x8", "-o", "out.gif", "-"});
        EXPECT_EQ(run.exitStatus, 2) << mode;
        EXPECT_NE(run.err.find("--dispose"), std::string::npos) << run.err;
    }
}

TEST(OptimizeOptions, HelpSaysWhatSmallTurnsOn) {
    const CliRun run = runCli({"--help"});
    // The match includes the column spacing, so realigning the help text breaks this test. It ends
    // at --refine 4 and does not check the rest of the entry.
    EXPECT_NE(run.out.find("--small              the preset for small files: --optimize --refine 4"),
              std::string::npos)
        << run.out;
}

TEST(OptimizeOptions, IgnoredPngAlphaIsNotedOnce) {
    ScratchDirectory scratch;
    const PngKind rgba{"rgba8", 6, 8};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(writePng(scratch.file(std::to_string(i) + ".png"), rgba, 6, 5, pixelsFor(rgba, 6, 5, i)));
    }
    const std::vector<std::string> files = {"0.png", "1.png", "2.png"};
    for (const char* threads : {"1", "3"}) {
        std::vector<std::string> arguments = {"encode", "-q", "--threads", threads, "-o", "out.gif"};
        arguments.insert(arguments.end(), files.begin(), files.end());
        CliRun run = runCli(arguments, scratch.path());
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        const size_t note = run.err.find("--alpha");
        EXPECT_NE(note, std::string::npos) << "--threads " << threads << ": " << run.err;
        // If the note is missing, note + 1 wraps to 0 and this search finds nothing either, so
        // only the check above fails.
        EXPECT_EQ(run.err.find("--alpha", note + 1), std::string::npos) << "noted more than once: " << run.err;

        // Goes in right after the encode subcommand, leaving the file names last.
        arguments.insert(arguments.begin() + 1, "--alpha");
        run = runCli(arguments, scratch.path());
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        // With alpha read there is nothing to note, and under -q the error output must be entirely
        // empty.
        EXPECT_EQ(run.err, "") << "--alpha --threads " << threads;
    }
}

// Memory holds a few frames per thread and the screen, however long the
// clip. AddressSanitizer keeps freed memory aside, so its builds would grow.
TEST(OptimizeOptions, NeedsNoMoreMemoryForALongerClip) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer holds on to freed memory";
#endif
    // Must agree with the 128x128 passed to --size below, as raw clips are written here without a
    // header.
    constexpr uint32_t kSide = 128;
    constexpr int kShortClip = 30;
    constexpr int kLongClip = 300;
    std::vector<std::vector<uint8_t>> distinct;
    for (uint64_t seed = 1; seed <= 3; ++seed) {
        distinct.push_back(synthetic::hostFrame(Picture::Photo, kSide, kSide, seed));
    }
    ScratchDirectory scratch;
    for (int length : {kShortClip, kLongClip}) {
        std::string clip;
        // Both clips cycle through the same three pictures, so they differ in length and not in
        // content.
        for (int f = 0; f < length; ++f) clip.append(distinct[f % 3].begin(), distinct[f % 3].end());
        writeFile(scratch.file(std::to_string(length) + ".raw"), clip);
    }
    // The extra input in kB: 270 frames of 64 kB each make 17280.
    const long longClipKb = static_cast<long>(kLongClip - kShortClip) * kSide * kSide * 4 / 1024;
    for (const char* threads : {"1", "4"}) {
        long peakKb[2] = {};
        for (int i : {0, 1}) {
            const std::string clip = std::to_string(i == 0 ? kShortClip : kLongClip) + ".raw";
            const CliRun run = runCli({"encode", "-q", "--small", "--size", "128x128", "--threads", threads, "-o",
                                       "out.gif", clip},
                                      scratch.path());
            ASSERT_EQ(run.exitStatus, 0) << run.err;
            peakKb[i] = run.peakMemoryKb;
        }
        // The longer clip may add less than 4320 kB, about 67 frames' worth, which leaves room for
        // noise in the measurement but not for keeping the 270 extra frames. The values are
        // signed, so a lower peak for the long clip passes too.
        EXPECT_LT(peakKb[1] - peakKb[0], longClipKb / 4)
            << "--threads " << threads << ": have a peak of " << peakKb[1] << " kB for " << kLongClip
            << " frames against " << peakKb[0] << " kB for " << kShortClip;
    }
}

}  // namespace
