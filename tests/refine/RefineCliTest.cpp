// The command's --refine option: the bytes of the Flickerloom class with
// setRefine on any thread count, 0 as the exact mode, and usage errors for
// step counts outside 0..16.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliRunner.h"
#include "GifDecode.h"
#include "RawClip.h"
#include "SyntheticImages.h"
#include "encoder/Flickerloom.h"

namespace {

using synthetic::Picture;

constexpr uint32_t kWidth = 80;
constexpr uint32_t kHeight = 48;

std::vector<std::vector<uint8_t>> clipFrames() {
    std::vector<std::vector<uint8_t>> frames;
    uint64_t seed = 3;
    for (Picture picture : {Picture::Photo, Picture::Gradient, Picture::FewColours, Picture::Photo, Picture::Noise}) {
        frames.push_back(synthetic::hostFrame(picture, kWidth, kHeight, seed++));
    }
    return frames;
}

RawClip makeClip() { return RawClip(clipFrames(), kWidth, kHeight); }

// The Flickerloom class given the tool's defaults and `steps`.
std::string encodeWithClass(const RawClip& clip, int32_t steps) {
    Flickerloom encoder;
    encoder.setRepeat(0);
    encoder.setRefine(steps);
    encoder.start();
    for (const std::vector<uint8_t>& frame : clip.frames()) {
        EXPECT_TRUE(encoder.addFrame(frame.data(), kWidth * kHeight, kWidth, kHeight));
    }
    encoder.finish();
    return encoder.getStream()->str();
}

TEST(RefineOption, WritesTheClassesBytesOnAnyThreadCount) {
    const RawClip clip = makeClip();
    for (int32_t steps : {1, 4, 16}) {
        const std::string want = encodeWithClass(clip, steps);
        ASSERT_TRUE(decodeGif(want).ok);
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE("--refine " + std::to_string(steps) + " --threads " + threads);
            EXPECT_TRUE(clip.encode({"--refine", std::to_string(steps), "--threads", threads}) == want)
                << "the GIF differs from the class's";
        }
    }
}

TEST(RefineOption, ZeroIsTheExactMode) {
    const RawClip clip = makeClip();
    const std::string exact = clip.encode({});
    EXPECT_TRUE(clip.encode({"--refine", "0"}) == exact);
    EXPECT_TRUE(clip.encode({"--refine=0", "--threads", "3"}) == exact);
    EXPECT_FALSE(clip.encode({"--refine", "4"}) == exact) << "refining changed nothing";
}

TEST(RefineOption, StepCountsOutsideTheRangeAreUsageErrors) {
    const RawClip clip = makeClip();
    for (const std::string value : {"17", "-1", "x", "4.5", "", "99999999999"}) {
        SCOPED_TRACE("--refine '" + value + "'");
        const CliRun run = runCli({"encode", "--refine", value, "--size", "80x48", "-o", "out.gif", "clip.raw"},
                                  clip.path());
        EXPECT_EQ(run.exitStatus, 2);
        EXPECT_NE(run.err.find("--refine"), std::string::npos) << run.err;
        EXPECT_FALSE(fileExists(clip.path() + "/out.gif"));
    }
    const CliRun missing = runCli({"encode", "-o", "out.gif", "--refine"}, clip.path());
    EXPECT_EQ(missing.exitStatus, 2);
}

}  // namespace
