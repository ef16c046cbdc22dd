// The command's dithering options: the same GIF for every thread count, and
// their values checked.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CliRunner.h"
#include "GifDecode.h"

namespace {

// Raw frames (an ignored byte, then red, green, blue): a gradient with a box
// moving over it.
std::string rawClip(int width, int height, int frames) {
    std::string raw;
    for (int f = 0; f < frames; ++f) {
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                // The box is 6 by 6 pixels and moves 3 columns per frame: in frame 2 it covers
                // columns 6 to 11 of rows 10 to 15.
                const bool box = y >= 10 && y < 16 && x >= 3 * f && x < 3 * f + 6;
                raw += static_cast<char>(255);
                // The offsets keep every channel within a byte. Red stays below 230, green below
                // 220 and blue below 110; at width 80 the last column has red 30 + 79 * 200 / 80 =
                // 227.
                raw += static_cast<char>(box ? 16 : 30 + x * 200 / width);
                raw += static_cast<char>(box ? 16 : 40 + y * 180 / height);
                raw += static_cast<char>(box ? 16 : 60 + (x + y) * 50 / (width + height));
            }
        }
    }
    return raw;
}

// Feeds the clip to the command as its input and returns the bytes of the GIF it wrote. The size
// is fixed at 80x48, so `raw` must be made with those dimensions. The file is read back while
// `scratch` still exists.
std::string encodeRaw(const std::string& raw, const std::vector<std::string>& options, int threads) {
    ScratchDirectory scratch;
    std::vector<std::string> arguments = {"encode", "-q", "--size", "80x48", "--threads", std::to_string(threads)};
    arguments.insert(arguments.end(), options.begin(), options.end());
    arguments.insert(arguments.end(), {"-o", scratch.file("out.gif"), "-"});
    CliOptions run;
    run.input = raw;
    const CliRun result = runCli(arguments, run);
    EXPECT_EQ(result.exitStatus, 0) << result.err;
    return readFile(scratch.file("out.gif"));
}

// The single-threaded GIF is the reference for 2 and 5 threads. The options cover both dithers
// alone, with a strength or refinement, and combined with `--optimize` and `--small`.
TEST(DitherCli, SameGifForEveryThreadCount) {
    const std::string raw = rawClip(80, 48, 8);
    const std::vector<std::vector<std::string>> cases = {
        {"--dither", "ordered"},
        {"--dither", "diffusion"},
        {"--dither", "ordered", "--dither-strength", "0.5"},
        {"--dither", "diffusion", "--refine", "2"},
        {"--optimize", "--dither", "ordered"},
        {"--optimize", "--dither", "diffusion"},
        {"--small", "--dither", "ordered"},
        {"--small", "--dither", "diffusion"},
    };
    for (const auto& options : cases) {
        std::string name;
        for (const std::string& option : options) name += option + " ";
        const std::string one = encodeRaw(raw, options, 1);
        // Without this, runs that all produced the same broken or empty output would pass as
        // equal.
        ASSERT_TRUE(decodeGif(one).ok) << name;
        // Five threads can't share the 8 frames evenly, so uneven splits are covered too.
        for (const int threads : {2, 5}) {
            EXPECT_EQ(encodeRaw(raw, options, threads), one) << name << "with " << threads << " threads";
        }
    }
}

TEST(DitherCli, NoneIsTheDefault) {
    const std::string raw = rawClip(80, 48, 3);
    EXPECT_EQ(encodeRaw(raw, {"--dither", "none"}, 1), encodeRaw(raw, {}, 1));
    // Checks that the strength reaches the ditherer at all. Comparing the result of == with false
    // keeps a failure from printing both GIFs.
    EXPECT_EQ(encodeRaw(raw, {"--dither", "ordered", "--dither-strength", "0"}, 1) ==
                  encodeRaw(raw, {"--dither", "ordered"}, 1),
              false)
        << "strength 0 should differ from full strength";
}

// A bad value must end the command with status 2 and an error that names the option. The values
// are an unknown dither, strengths just outside either end of the range, and a word in place of a
// number.
TEST(DitherCli, RefusesBadValues) {
    ScratchDirectory scratch;
    for (const auto& options : std::vector<std::vector<std::string>>{{"--dither", "bayer"},
                                                                     {"--dither-strength", "1.5"},
                                                                     {"--dither-strength", "-0.1"},
                                                                     {"--dither-strength", "half"},
                                                                     {"--dither"}}) {
        std::vector<std::string> arguments = {"encode", "--size", "80x48", "-o", scratch.file("out.gif")};
        arguments.insert(arguments.end(), options.begin(), options.end());
        // For the lone `--dither` this lands where the option's value belongs, so that case tests
        // an option with no proper value after it.
        arguments.push_back("-");
        const CliRun result = runCli(arguments, CliOptions{});
        EXPECT_EQ(result.exitStatus, 2) << options[0] << " " << (options.size() > 1 ? options[1] : "") << ": "
                                        << result.err;
        EXPECT_NE(result.err.find(options[0]), std::string::npos) << "have error '" << result.err << "'";
    }
}

}  // namespace
