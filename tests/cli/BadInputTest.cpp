// Bad input and unwritable output: a message that names the file or frame
// and the reason, exit status 1, and no output file, finished or not.

#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CliRunner.h"
#include "PngFixtures.h"

namespace {

const PngKind kRgb{"rgb8", PNG_COLOR_TYPE_RGB, 8};

void writeRgbPng(const ScratchDirectory& scratch, const std::string& name, uint32_t width, uint32_t height) {
    ASSERT_TRUE(writePng(scratch.file(name), kRgb, width, height, pixelsFor(kRgb, width, height, 0)));
}

std::string rawFrames(size_t bytes) {
    return std::string(bytes, '\x40');
}

struct BadInputCase {
    const char* name;
    // Writes the input files into the scratch directory.
    std::function<void(const ScratchDirectory&)> prepare;
    std::vector<std::string> arguments;
    std::vector<std::string> messageParts;
    std::string standardInput = {};
};

void PrintTo(const BadInputCase& bad, std::ostream* out) {
    *out << bad.name;
}

class CliBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(CliBadInput, IsNamedAndLeavesNoOutput) {
    const BadInputCase& bad = GetParam();
    ScratchDirectory scratch;
    CliOptions options;
    options.workingDirectory = scratch.path();
    options.input = bad.standardInput;
    bad.prepare(scratch);
    const std::vector<std::string> inputsBefore = scratch.entries();

    const CliRun run = runCli(bad.arguments, options);
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    for (const std::string& part : bad.messageParts) {
        EXPECT_NE(run.err.find(part), std::string::npos) << "have message \"" << run.err << "\", want it to contain \""
                                                         << part << "\"";
    }
    EXPECT_EQ(run.err.rfind("flickerloom: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line, nothing else: " << run.err;
    EXPECT_EQ(scratch.entries(), inputsBefore) << "no output and no temporary file may be left";
    EXPECT_TRUE(run.out.empty());
}

void nothing(const ScratchDirectory&) {}

const BadInputCase kBadInputs[] = {
    {"not_a_png",
     [](const ScratchDirectory& s) {
         writeFile(s.file("notes.png"), "just some text, long enough to hold a signature");
     },
     {"encode", "-o", "out.gif", "notes.png"},
     {"notes.png: not a PNG file"}},
    {"empty_file",
     [](const ScratchDirectory& s) {
         writeFile(s.file("empty.png"), "");
     },
     {"encode", "-o", "out.gif", "empty.png"},
     {"empty.png: not a PNG file"}},
    {"truncated_png",
     [](const ScratchDirectory& s) {
         writeRgbPng(s, "whole.png", 40, 30);
         const std::string bytes = readFile(s.file("whole.png"));
         writeFile(s.file("cut.png"), bytes.substr(0, bytes.size() / 2));
     },
     {"encode", "-o", "out.gif", "cut.png"},
     {"cut.png: damaged PNG"}},
    {"png_with_corrupt_image_data",
     [](const ScratchDirectory& s) {
         writeRgbPng(s, "good.png", 40, 30);
         std::string bytes = readFile(s.file("good.png"));
         const size_t data = bytes.find("IDAT");
         bytes[data + 10] = static_cast<char>(bytes[data + 10] ^ 0x5A);
         writeFile(s.file("corrupt.png"), bytes);
     },
     {"encode", "-o", "out.gif", "good.png", "corrupt.png"},
     {"corrupt.png: damaged PNG"}},
    {"missing_png", nothing, {"encode", "-o", "out.gif", "absent.png"}, {"absent.png: cannot open"}},
    {"png_sizes_differ",
     [](const ScratchDirectory& s) {
         writeRgbPng(s, "first.png", 8, 6);
         writeRgbPng(s, "second.png", 8, 6);
         writeRgbPng(s, "wider.png", 9, 6);
     },
     {"encode", "-o", "out.gif", "first.png", "second.png", "wider.png"},
     {"wider.png", "9x6", "first frame (first.png) is 8x6"}},
    {"png_sizes_differ_on_threads",
     [](const ScratchDirectory& s) {
         for (const char* name : {"1.png", "2.png", "3.png", "4.png", "5.png"}) writeRgbPng(s, name, 8, 6);
         writeRgbPng(s, "taller.png", 8, 7);
         writeRgbPng(s, "7.png", 8, 6);
     },
     {"encode", "--threads", "3", "-o", "out.gif", "1.png", "2.png", "3.png", "4.png", "5.png", "taller.png", "7.png"},
     {"taller.png", "8x7", "first frame (1.png) is 8x6"}},
    // Frames are read on several threads, but the first bad one in order is
    // the one reported, as on one thread.
    {"png_first_problem_in_order_on_threads",
     [](const ScratchDirectory& s) {
         for (const char* name : {"1.png", "3.png", "4.png", "5.png"}) writeRgbPng(s, name, 8, 6);
         writeFile(s.file("2.png"), "not a png at all, but long enough");
         writeRgbPng(s, "wider.png", 9, 6);
     },
     {"encode", "--threads", "4", "-o", "out.gif", "1.png", "2.png", "3.png", "4.png", "wider.png", "5.png",
      "absent.png"},
     {"2.png: not a PNG file"}},
    {"png_beyond_gif_limit",
     [](const ScratchDirectory& s) {
         const PngKind kind{"grey1", PNG_COLOR_TYPE_GRAY, 1};
         EXPECT_TRUE(writePng(s.file("wide.png"), kind, 65536, 1, pixelsFor(kind, 65536, 1, 0)));
     },
     {"encode", "-o", "out.gif", "wide.png"},
     {"wide.png: size 65536x1 is beyond the GIF limit of 65535"}},
    {"raw_stream_short", nothing, {"encode", "--size", "10x10", "-o", "out.gif", "-"},
     {"standard input: frame 3 is short: 150 of 400 bytes"}, rawFrames(2 * 400 + 150)},
    // Frames before the bad one are being quantised on other threads.
    {"raw_stream_short_on_threads", nothing, {"encode", "--threads", "4", "--size", "10x10", "-o", "out.gif", "-"},
     {"standard input: frame 12 is short: 150 of 400 bytes"}, rawFrames(11 * 400 + 150)},
    {"raw_file_short_on_one_thread",
     [](const ScratchDirectory& s) {
         writeFile(s.file("clip.raw"), rawFrames(5 * 400 + 1));
     },
     {"encode", "--threads", "1", "--size", "10x10", "-o", "out.gif", "clip.raw"},
     {"clip.raw: frame 6 is short: 1 of 400 bytes"}},
    {"raw_file_short",
     [](const ScratchDirectory& s) {
         writeFile(s.file("clip.raw"), rawFrames(399));
     },
     {"encode", "--size", "10x10", "-o", "out.gif", "clip.raw"},
     {"clip.raw: frame 1 is short: 399 of 400 bytes"}},
    {"raw_stream_empty", nothing, {"encode", "--size", "10x10", "-o", "out.gif", "-"},
     {"standard input: holds no frames"}},
    {"raw_file_missing", nothing, {"encode", "--size", "10x10", "-o", "out.gif", "absent.raw"},
     {"absent.raw: cannot open"}},
    {"size_zero", nothing, {"encode", "--size", "0x10", "-o", "out.gif", "-"}, {"--size 0x10 has no pixels"}},
    {"size_beyond_gif_limit", nothing, {"encode", "--size", "10x65536", "-o", "out.gif", "-"},
     {"--size 10x65536 is beyond the GIF limit of 65535"}},
    {"output_directory_missing",
     [](const ScratchDirectory& s) {
         writeRgbPng(s, "frame.png", 8, 6);
     },
     {"encode", "-o", "no/such/dir/out.gif", "frame.png"},
     {"no/such/dir/out.gif: cannot write"}},
    {"output_is_a_directory",
     [](const ScratchDirectory& s) {
         writeRgbPng(s, "frame.png", 8, 6);
         mkdir(s.file("taken.gif").c_str(), 0755);
     },
     {"encode", "-o", "taken.gif", "frame.png"},
     {"taken.gif: cannot write"}},
};

INSTANTIATE_TEST_SUITE_P(EveryKind, CliBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) {
                             return std::string(info.param.name);
                         });

TEST(CliBadInput, KeepsAnExistingOutputFileAsItWas) {
    ScratchDirectory scratch;
    writeRgbPng(scratch, "frame.png", 8, 6);
    writeFile(scratch.file("bad.png"), "not a png at all");
    writeFile(scratch.file("out.gif"), "the previous GIF");

    const CliRun run = runCli({"encode", "-o", "out.gif", "frame.png", "bad.png"}, scratch.path());
    EXPECT_EQ(run.exitStatus, 1);
    EXPECT_EQ(readFile(scratch.file("out.gif")), "the previous GIF");
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"bad.png", "frame.png", "out.gif"}));
}

TEST(CliInterrupt, RemovesTheTemporaryFile) {
    for (int signalNumber : {SIGINT, SIGTERM}) {
        SCOPED_TRACE("signal " + std::to_string(signalNumber));
        ScratchDirectory scratch;
        // Raw frames trickle in through a pipe that the test keeps open, so
        // the tool is still mid-GIF when the signal comes.
        CliOptions options;
    options.workingDirectory = scratch.path();
        CliProcess process({"encode", "--size", "4x4", "-o", "out.gif", "-"}, options);
        bool temporaryFileSeen = false;
        for (int attempt = 0; attempt < 2000 && !temporaryFileSeen; ++attempt) {
            temporaryFileSeen = !scratch.entries().empty();
            if (!temporaryFileSeen) usleep(5000);
        }
        ASSERT_TRUE(temporaryFileSeen) << "the tool never opened its temporary file";
        kill(process.pid(), signalNumber);
        const CliRun run = process.finish();
        EXPECT_EQ(run.signal, signalNumber);
        EXPECT_TRUE(scratch.entries().empty()) << "left behind: " << scratch.entries().front();
    }
}

}  // namespace
