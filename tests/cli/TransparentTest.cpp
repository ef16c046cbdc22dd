// --transparent with a colour that a frame lacks: the encoder makes the
// palette colour nearest to it transparent instead, and the tool says so,
// once, naming the first such frame, on one thread as on several.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CliRunner.h"
#include "GifDecode.h"

namespace {

using Pixels = std::vector<uint8_t>;

// Must match the 32x32 passed to the tool below, which is how it finds the frame boundaries.
constexpr uint32_t kSide = 32;

// Left half red, right half blue; a green square in the corner if `green`.
Pixels redBlueFrame(bool green) {
    Pixels pixels;
    for (uint32_t y = 0; y < kSide; ++y) {
        for (uint32_t x = 0; x < kSide; ++x) {
            // Tested first because the corner also lies in the left half. The square covers 16 of
            // 1024 pixels, so a frame with green still has all three colours.
            if (green && x < 4 && y < 4) {
                pixels.insert(pixels.end(), {0, 0, 255, 0});
            } else if (x < kSide / 2) {
                pixels.insert(pixels.end(), {0, 255, 0, 0});
            } else {
                pixels.insert(pixels.end(), {0, 0, 0, 255});
            }
        }
    }
    return pixels;
}

// Raw frames back to back, one per flag: each takes 32 * 32 * 4 = 4096 bytes, so three flags give
// 12288.
std::string clip(const std::vector<bool>& greenInFrame) {
    std::string bytes;
    for (bool green : greenInFrame) {
        const Pixels frame = redBlueFrame(green);
        bytes.append(frame.begin(), frame.end());
    }
    return bytes;
}

// Resumes one character after each match, so overlapping matches count too.
size_t occurrences(const std::string& text, const std::string& part) {
    size_t count = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

struct AbsentCase {
    const char* name;
    // One flag per frame, telling whether it has the green square.
    std::vector<bool> greenInFrame;
    std::vector<std::string> extraArguments;
    // Empty: no warning at all.
    std::string warnedFrame;
};

// GoogleTest calls this to show the parameter, giving the case's name instead of its raw bytes.
void PrintTo(const AbsentCase& absent, std::ostream* out) {
    *out << absent.name;
}

class CliTransparentAbsent : public ::testing::TestWithParam<AbsentCase> {};

TEST_P(CliTransparentAbsent, IsSaidOnceForTheFirstFrameWithoutIt) {
    const AbsentCase& absent = GetParam();
    ScratchDirectory scratch;
    writeFile(scratch.file("clip.raw"), clip(absent.greenInFrame));
    std::string gifOnOneThread;
    // The single-threaded run comes first because its GIF is the reference for the other. Both
    // write the same out.gif, so it is read back within each round.
    for (const char* threads : {"1", "3"}) {
        SCOPED_TRACE(std::string("--threads ") + threads);
        std::vector<std::string> arguments = {"encode", "--threads", threads, "--size", "32x32",
                                              "--transparent", "00ff00", "-o", "out.gif"};
        arguments.insert(arguments.end(), absent.extraArguments.begin(), absent.extraArguments.end());
        arguments.push_back("clip.raw");
        const CliRun run = runCli(arguments, scratch.path());
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        // Stops before the frame's name, so counting it also catches a second warning that names
        // another frame.
        const std::string warning = "warning: --transparent 00ff00 is in no pixel of ";
        if (absent.warnedFrame.empty()) {
            EXPECT_EQ(run.err.find(warning), std::string::npos) << "have " << run.err << ", want no warning";
        } else {
            EXPECT_EQ(occurrences(run.err, warning), 1u) << "have " << run.err << ", want one warning";
            // The comma ends the frame number, so that "frame 1" is not found in "frame 10".
            EXPECT_NE(run.err.find(warning + absent.warnedFrame + ","), std::string::npos)
                << "have " << run.err << ", want it to name " << absent.warnedFrame;
        }
        // The rule itself stands: the GIF is the same whatever is said.
        const std::string gif = readFile(scratch.file("out.gif"));
        // Holds the first run's GIF; the comparison only tells something from the second run on.
        if (gifOnOneThread.empty()) gifOnOneThread = gif;
        EXPECT_TRUE(gif == gifOnOneThread);
    }
}

// Frames are numbered from 1 in the warning: with flags true, true, false the first frame without
// green is frame 3. In the quiet case the second frame lacks it, yet nothing may be said.
const AbsentCase kAbsentCases[] = {
    {"every_frame_has_it", {true, true, true}, {}, ""},
    {"first_frame_lacks_it", {false, true, false}, {}, "clip.raw: frame 1"},
    {"later_frames_lack_it", {true, true, false, false, true, false}, {}, "clip.raw: frame 3"},
    {"quiet", {true, false}, {"--quiet"}, ""},
};

INSTANTIATE_TEST_SUITE_P(EveryCase, CliTransparentAbsent, ::testing::ValuesIn(kAbsentCases),
                         [](const ::testing::TestParamInfo<AbsentCase>& info) { return std::string(info.param.name); });

// What the warning is about: with no green pixel, a red or blue half turns
// transparent.
TEST(CliTransparentAbsent, HidesTheNearestColourOfTheFrame) {
    ScratchDirectory scratch;
    // A single frame without green, so the colour asked for is nowhere in the clip.
    writeFile(scratch.file("clip.raw"), clip({false}));
    const CliRun run =
        runCli({"encode", "-q", "--size", "32x32", "--transparent", "00ff00", "-o", "out.gif", "clip.raw"},
               scratch.path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    const DecodedGif gif = decodeGif(readFile(scratch.file("out.gif")));
    ASSERT_TRUE(gif.ok) << gif.error;
    ASSERT_EQ(gif.frames.size(), 1u);
    const DecodedFrame& frame = gif.frames[0];
    // Checked before counting, since a negative index would match no pixel and the count below
    // would say nothing about why.
    ASSERT_GE(frame.transparentIndex, 0);
    size_t hidden = 0;
    // Each comparison adds 0 or 1. The test asks only that some pixels are hidden, not which half
    // they come from.
    for (uint8_t index : frame.indices) hidden += index == frame.transparentIndex;
    EXPECT_GT(hidden, 0u) << "have no transparent pixel, want the palette colour nearest to green hidden";
}

}  // namespace
