// The command's --refine option: the bytes of the Flickerloom class with
// setRefine on any thread count, 0 as the exact mode, and usage errors for
// step counts outside 0..16.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CliRunner.h"
#include "GifDecode.h"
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

// A scratch directory holding the clip as raw frames, clip.raw.
class RawClip {
public:
    RawClip() {
        std::string bytes;
        for (const std::vector<uint8_t>& frame : frames) bytes.append(frame.begin(), frame.end());
        writeFile(directory.file("clip.raw"), bytes);
    }

    // The tool's output for these extra arguments, "" when it fails.
    std::string encode(const std::vector<std::string>& options) const {
        std::vector<std::string> arguments = {"encode", "-q", "--size",
                                              std::to_string(kWidth) + "x" + std::to_string(kHeight), "-o",
                                              "out.gif"};
        arguments.insert(arguments.end(), options.begin(), options.end());
        arguments.push_back("clip.raw");
        const CliRun run = runCli(arguments, directory.path());
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        return run.exitStatus == 0 ? readFile(directory.file("out.gif")) : "";
    }

    // The Flickerloom class given the tool's defaults and `steps`.
    std::string encodeWithClass(int32_t steps) const {
        Flickerloom encoder;
        encoder.setRepeat(0);
        encoder.setRefine(steps);
        encoder.start();
        for (const std::vector<uint8_t>& frame : frames) {
            EXPECT_TRUE(encoder.addFrame(frame.data(), kWidth * kHeight, kWidth, kHeight));
        }
        encoder.finish();
        return encoder.getStream()->str();
    }

    const std::string& path() const { return directory.path(); }

private:
    ScratchDirectory directory;
    std::vector<std::vector<uint8_t>> frames = clipFrames();
};

TEST(RefineOption, WritesTheClassesBytesOnAnyThreadCount) {
    const RawClip clip;
    for (int32_t steps : {1, 4, 16}) {
        const std::string want = clip.encodeWithClass(steps);
        ASSERT_TRUE(decodeGif(want).ok);
        for (const char* threads : {"1", "4"}) {
            SCOPED_TRACE("--refine " + std::to_string(steps) + " --threads " + threads);
            EXPECT_TRUE(clip.encode({"--refine", std::to_string(steps), "--threads", threads}) == want)
                << "the GIF differs from the class's";
        }
    }
}

TEST(RefineOption, ZeroIsTheExactMode) {
    const RawClip clip;
    const std::string exact = clip.encode({});
    EXPECT_TRUE(clip.encode({"--refine", "0"}) == exact);
    EXPECT_TRUE(clip.encode({"--refine=0", "--threads", "3"}) == exact);
    EXPECT_FALSE(clip.encode({"--refine", "4"}) == exact) << "refining changed nothing";
}

TEST(RefineOption, StepCountsOutsideTheRangeAreUsageErrors) {
    const RawClip clip;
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
