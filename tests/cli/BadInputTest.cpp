// Bad input and unwritable output: a message that names the file or frame
// and the reason, exit status 1, and no output file, finished or not.

#include <png.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CliRunner.h"
#include "PngFixtures.h"

namespace {

// Eight-bit RGB serves for each ordinary frame here, because the cases turn on a frame's size or
// damaged bytes and not on its colour type.
const PngKind kRgb{"rgb8", PNG_COLOR_TYPE_RGB, 8};

// The ASSERT inside ends only this helper when the write fails. The failure is recorded against
// the running test, but the caller carries on.
void writeRgbPng(const ScratchDirectory& scratch, const std::string& name, uint32_t width, uint32_t height) {
    ASSERT_TRUE(writePng(scratch.file(name), kRgb, width, height, pixelsFor(kRgb, width, height, 0)));
}

// The size is given in bytes and not in frames, so a caller can stop part way through one. A raw
// pixel takes 4 bytes, which makes a 10x10 frame 400 bytes.
std::string rawFrames(size_t bytes) {
    return std::string(bytes, '\x40');
}

// The table fills these members by position, so their order is part of its format. The last three
// have defaults, and a case that needs none of them simply stops early.
struct BadInputCase {
    const char* name;
    // Writes the input files into the scratch directory.
    std::function<void(const ScratchDirectory&)> prepare;
    // File names are relative, since the tool runs with the scratch directory as its working
    // directory.
    std::vector<std::string> arguments;
    // Each part must occur somewhere in the message. Their order and the text between them are not
    // checked, which lets a case leave out wording or numbers it does not want to pin down.
    std::vector<std::string> messageParts;
    std::string standardInput = {};
    bool closeStandardInput = false;
    // RLIMIT_AS, so that a case that would take gigabytes fails instead.
    unsigned long long addressSpaceLimit = 0;
};

// AddressSanitizer reserves terabytes of address space up front; there the
// cases run without a limit.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSpaceCanBeLimited = false;
#else
constexpr bool kAddressSpaceCanBeLimited = true;
#endif
// Well under what the largest cases would need in full: a 30000x30000 frame is 3600000000 bytes
// against 1073741824 here, so holding a whole frame cannot succeed under this limit.
constexpr unsigned long long kOneGiB = 1ULL << 30;

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// BadInputCase. Without it a failure would show the parameter as raw bytes.
void PrintTo(const BadInputCase& bad, std::ostream* out) {
    *out << bad.name;
}

// TEST_P needs a fixture class even when there is nothing to set up. The plain tests further down
// can share the name, because the instantiated suite is called EveryKind/CliBadInput.
class CliBadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(CliBadInput, IsNamedAndLeavesNoOutput) {
    const BadInputCase& bad = GetParam();
    ScratchDirectory scratch;
    CliOptions options;
    options.workingDirectory = scratch.path();
    options.input = bad.standardInput;
    options.closeStandardInput = bad.closeStandardInput;
    options.addressSpaceLimit = kAddressSpaceCanBeLimited ? bad.addressSpaceLimit : 0;
    bad.prepare(scratch);
    // Taken after prepare and before the run, so the case's own files do not count as leftovers.
    // Comparing whole listings catches a temporary file whatever its name is.
    const std::vector<std::string> inputsBefore = scratch.entries();

    const CliRun run = runCli(bad.arguments, options);
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    for (const std::string& part : bad.messageParts) {
        EXPECT_NE(run.err.find(part), std::string::npos) << "have message \"" << run.err << "\", want it to contain \""
                                                         << part << "\"";
    }
    // Searching backwards from position 0 can match only at the start, so this checks the prefix
    // without scanning the rest of the message.
    EXPECT_EQ(run.err.rfind("flickerloom: ", 0), 0u) << run.err;
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line, nothing else: " << run.err;
    EXPECT_EQ(scratch.entries(), inputsBefore) << "no output and no temporary file may be left";
    EXPECT_TRUE(run.out.empty());
}

// For cases that need no files. An empty std::function would throw when the test calls prepare, so
// these cases still need something callable.
void nothing(const ScratchDirectory&) {}

// Each name becomes part of a test name, so it must be unique and hold only letters, digits and
// underscores.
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
         // Half the file still holds the 8-byte PNG signature, so the expected complaint is about
         // damage and not about the file being no PNG at all.
         writeFile(s.file("cut.png"), bytes.substr(0, bytes.size() / 2));
     },
     {"encode", "-o", "out.gif", "cut.png"},
     {"cut.png: damaged PNG"}},
    {"png_with_corrupt_image_data",
     [](const ScratchDirectory& s) {
         writeRgbPng(s, "good.png", 40, 30);
         std::string bytes = readFile(s.file("good.png"));
         // This finds the chunk's type field, and its data starts 4 bytes later. Offset 10 is
         // therefore the seventh data byte, past the 2-byte zlib header and inside the compressed
         // pixels.
         const size_t data = bytes.find("IDAT");
         // XOR with a nonzero value is certain to change the byte. The chunk's checksum is left as
         // it was and no longer matches.
         bytes[data + 10] = static_cast<char>(bytes[data + 10] ^ 0x5A);
         writeFile(s.file("corrupt.png"), bytes);
     },
     {"encode", "-o", "out.gif", "good.png", "corrupt.png"},
     {"corrupt.png: damaged PNG"}},
    {"missing_png", nothing, {"encode", "-o", "out.gif", "absent.png"}, {"absent.png: cannot open"}},
    {"png_sizes_differ",
     [](const ScratchDirectory& s) {
         // The second frame agrees with the first, so the misfit is the third, and the message
         // must still compare it with the first frame by name.
         writeRgbPng(s, "first.png", 8, 6);
         writeRgbPng(s, "second.png", 8, 6);
         writeRgbPng(s, "wider.png", 9, 6);
     },
     {"encode", "-o", "out.gif", "first.png", "second.png", "wider.png"},
     {"wider.png", "9x6", "first frame (first.png) is 8x6"}},
    {"png_sizes_differ_on_threads",
     [](const ScratchDirectory& s) {
         // The misfit is sixth of seven, with good frames on both sides of it, so other threads
         // have work before and after the failure.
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
         // The run holds three faults: 2.png is no PNG, wider.png has the wrong size and
         // absent.png is never made. Only the first may be reported, and the check for a single
         // line rules out a second message.
         for (const char* name : {"1.png", "3.png", "4.png", "5.png"}) writeRgbPng(s, name, 8, 6);
         writeFile(s.file("2.png"), "not a png at all, but long enough");
         writeRgbPng(s, "wider.png", 9, 6);
     },
     {"encode", "--threads", "4", "-o", "out.gif", "1.png", "2.png", "3.png", "4.png", "wider.png", "5.png",
      "absent.png"},
     {"2.png: not a PNG file"}},
    {"png_beyond_gif_limit",
     [](const ScratchDirectory& s) {
         // One bit per pixel keeps the image small: 65536 pixels in one row pack into 8192 bytes.
         // The width is one more than 16 bits can hold.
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
         // Five whole frames and one byte of a sixth, so the message counts frames from 1 and
         // gives 1 of 400 bytes.
         writeFile(s.file("clip.raw"), rawFrames(5 * 400 + 1));
     },
     {"encode", "--threads", "1", "--size", "10x10", "-o", "out.gif", "clip.raw"},
     {"clip.raw: frame 6 is short: 1 of 400 bytes"}},
    {"raw_file_short",
     [](const ScratchDirectory& s) {
         // One byte less than a single 10x10 frame, so not even the first is complete.
         writeFile(s.file("clip.raw"), rawFrames(399));
     },
     {"encode", "--size", "10x10", "-o", "out.gif", "clip.raw"},
     {"clip.raw: frame 1 is short: 399 of 400 bytes"}},
    {"raw_stream_empty", nothing, {"encode", "--size", "10x10", "-o", "out.gif", "-"},
     {"standard input: holds no frames"}},
    // Not read as an empty stream: the temporary file must not take its place.
    {"raw_stream_closed", nothing, {"encode", "--size", "2x2", "-o", "out.gif", "-"},
     {"standard input: read error at frame 1: Bad file descriptor"}, "", true},
    {"png_is_a_directory",
     [](const ScratchDirectory& s) {
         // On Linux a directory can be opened for reading and fails only when it is read, so a
         // successful open does not show that the input is a file.
         mkdir(s.file("frames").c_str(), 0755);
     },
     {"encode", "-o", "out.gif", "frames"},
     {"frames: is a directory"}},
    {"raw_file_is_a_directory",
     [](const ScratchDirectory& s) {
         mkdir(s.file("clip").c_str(), 0755);
     },
     {"encode", "--size", "10x10", "-o", "out.gif", "clip"},
     {"clip: is a directory"}},
    // Measured without reading, past what a 32-bit offset can hold.
    {"raw_file_beyond_2_GiB_short",
     [](const ScratchDirectory& s) {
         // truncate does not create a file, so an empty one has to exist first.
         writeFile(s.file("big.raw"), "");
         // The length is 2^31 + 4096, reached by extending the file without writing data. A
         // 32768x16385 frame needs 32768 * 16385 * 4 = 2147614720 bytes, which is 126976 more. The
         // braces make a 32-bit off_t a compile error instead of a silently wrong length.
         ASSERT_EQ(truncate(s.file("big.raw").c_str(), off_t{2147487744}), 0);
     },
     {"encode", "--size", "32768x16385", "-o", "out.gif", "big.raw"},
     {"big.raw: frame 1 is short: 2147487744 of 2147614720 bytes"}},
    // Refused before any of the frame is read or held.
    {"size_beyond_encoder_limit", nothing, {"encode", "--size", "65535x65535", "-o", "out.gif", "-"},
     {"--size 65535x65535 has 4294836225 pixels, beyond the limit of "}, rawFrames(1000 * 1000), false, kOneGiB},
    {"size_just_beyond_encoder_limit", nothing, {"encode", "--size", "65535x21846", "-o", "out.gif", "-"},
     {"--size 65535x21846 has 1431677610 pixels, beyond the limit of "}, rawFrames(1000 * 1000), false, kOneGiB},
    // The frame buffer grows with the stream, not to the size of the frame.
    {"raw_stream_far_short_of_a_huge_frame", nothing, {"encode", "--size", "30000x30000", "-o", "out.gif", "-"},
     {"standard input: frame 1 is short: 1000000 of 3600000000 bytes"}, rawFrames(1000 * 1000), false, kOneGiB},
    {"raw_stream_far_short_of_a_huge_frame_on_threads", nothing,
     {"encode", "--threads", "4", "--size", "30000x30000", "-o", "out.gif", "-"},
     {"standard input: frame 1 is short: 1000000 of 3600000000 bytes"}, rawFrames(1000 * 1000), false, kOneGiB},
    {"raw_file_missing", nothing, {"encode", "--size", "10x10", "-o", "out.gif", "absent.raw"},
     {"absent.raw: cannot open"}},
    {"size_zero", nothing, {"encode", "--size", "0x10", "-o", "out.gif", "-"}, {"--size 0x10 has no pixels"}},
    {"size_beyond_gif_limit", nothing, {"encode", "--size", "10x65536", "-o", "out.gif", "-"},
     {"--size 10x65536 is beyond the GIF limit of 65535"}},
    {"output_directory_missing",
     [](const ScratchDirectory& s) {
         // The frame itself is good, so the output path is the only thing left to complain about.
         writeRgbPng(s, "frame.png", 8, 6);
     },
     {"encode", "-o", "no/such/dir/out.gif", "frame.png"},
     {"no/such/dir/out.gif: cannot write"}},
    {"output_is_a_directory",
     [](const ScratchDirectory& s) {
         writeRgbPng(s, "frame.png", 8, 6);
         // The directory is in place before the listing is taken, so the test also checks that it
         // is still there afterwards.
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
    // The exact listing also shows that no temporary file stayed beside the old output.
    EXPECT_EQ(scratch.entries(), (std::vector<std::string>{"bad.png", "frame.png", "out.gif"}));
}

// Waits up to 10 s for `condition` to hold: for the tool to reach the state a test needs.
bool eventually(const std::function<bool()>& condition) {
    // 2000 attempts with 5 ms between them make up the 10 s. The condition is tried before the
    // first sleep, so a state already reached costs no wait.
    for (int attempt = 0; attempt < 2000; ++attempt) {
        if (condition()) return true;
        usleep(5000);
    }
    return false;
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
        // This case puts no files in the directory, so the first entry to appear is the tool's
        // own.
        ASSERT_TRUE(eventually([&] { return !scratch.entries().empty(); }))
            << "the tool never opened its temporary file";
        kill(process.pid(), signalNumber);
        const CliRun run = process.finish();
        // The tool has to catch the signal to clean up and print its line, yet it must still end
        // by that signal and not by an ordinary exit, so that its parent can see the cause.
        EXPECT_EQ(run.signal, signalNumber);
        // The text after the check is evaluated only on failure, when the listing has an entry.
        // Calling front() on an empty list would be undefined.
        EXPECT_TRUE(scratch.entries().empty()) << "left behind: " << scratch.entries().front();
        EXPECT_EQ(run.err, "flickerloom: interrupted\n");
    }
}

// As under nohup: a signal ignored when the tool starts stays ignored, and
// the GIF is finished.
TEST(CliInterrupt, LeavesAnIgnoredSignalIgnored) {
    for (int signalNumber : {SIGHUP, SIGINT}) {
        SCOPED_TRACE("signal " + std::to_string(signalNumber));
        ScratchDirectory scratch;
        CliOptions options;
        options.workingDirectory = scratch.path();
        options.ignoredSignals = {signalNumber};
        // Sent once the tool waits for frames; they come after it.
        options.input = rawFrames(2 * 4 * 4 * 4);
        CliProcess process({"encode", "-q", "--size", "4x4", "-o", "out.gif", "-"}, options);
        ASSERT_TRUE(eventually([&] { return !scratch.entries().empty(); }))
            << "the tool never opened its temporary file";
        kill(process.pid(), signalNumber);
        const CliRun run = process.finish();
        EXPECT_EQ(run.signal, 0) << "have death by signal " << run.signal << ", want none";
        EXPECT_EQ(run.exitStatus, 0) << run.err;
        // The finished GIF must stand alone under its final name, with no temporary file next to
        // it.
        EXPECT_EQ(scratch.entries(), std::vector<std::string>{"out.gif"});
    }
}

// Whether process `pid` has a handler for `signalNumber`, from the mask of
// caught signals that Linux shows in /proc.
bool catchesSignal(pid_t pid, int signalNumber) {
    // If the status file cannot be opened, the loop below never runs and the answer is false,
    // which makes a waiting caller try again.
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("SigCgt:", 0) != 0) continue;
        // The label is 7 characters long. The tab after it needs no handling, because stoull skips
        // leading white space.
        const unsigned long long caught = std::stoull(line.substr(7), nullptr, 16);
        // Signal n is bit n - 1 of the mask. SIGTERM is 15, so a mask of 4000 in hexadecimal,
        // shifted right by 14, gives 1.
        return (caught >> (signalNumber - 1)) & 1;
    }
    return false;
}

// Standard output has no temporary file to remove, but the run still says why it ended.
TEST(CliInterrupt, SaysSoWhenWritingToStandardOutput) {
    CliProcess process({"encode", "--size", "4x4", "-o", "-", "-"}, CliOptions{});
    // There is no file to watch for here, so the test waits for the handler itself. A signal sent
    // before it is installed would end the tool without the message.
    ASSERT_TRUE(eventually([&] { return catchesSignal(process.pid(), SIGTERM); })) << "the tool never caught SIGTERM";
    kill(process.pid(), SIGTERM);
    const CliRun run = process.finish();
    EXPECT_EQ(run.signal, SIGTERM);
    EXPECT_EQ(run.err, "flickerloom: interrupted\n");
}

// The largest frame the encoder takes is read (here, found short at once),
// not refused.
TEST(CliBadInput, TheLargestFrameTheEncoderTakesIsRead) {
    // The frame is 5726448300 bytes, more than the 4294967296 that 32 bits can count.
    if (sizeof(size_t) < 8) GTEST_SKIP() << "a 32-bit process cannot address such a frame";
    CliOptions options;
    options.input = rawFrames(1000 * 1000);
    options.addressSpaceLimit = kAddressSpaceCanBeLimited ? kOneGiB : 0;
    // One row fewer than the 65535x21846 that the table expects to be refused, so the two cases
    // hold the limit from both sides: 1431612075 pixels pass and 1431677610 do not.
    const CliRun run = runCli({"encode", "--size", "65535x21845", "-o", "-", "-"}, options);
    EXPECT_EQ(run.exitStatus, 1);
    // Reaching the short-frame message shows that the size was accepted and the stream read to its
    // end, all within the address space limit where one applies.
    EXPECT_NE(run.err.find("standard input: frame 1 is short: 1000000 of 5726448300 bytes"), std::string::npos)
        << run.err;
}

}  // namespace
