// The command line itself: help, version, what bad usage gets, and what the
// tool says on standard error while and after it works.

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CliRunner.h"

namespace {

// One row of the table of wrong command lines. The name becomes part of the test's name, so it has
// to be unique and made of letters, digits and underscores. The message part is looked for as a
// piece of standard error, so the wording around it can change without touching the row.
struct UsageCase {
    const char* name;
    std::vector<std::string> arguments;
    std::string messagePart;
};

// GoogleTest finds this by argument-dependent lookup and uses it when it prints a parameter;
// without it a failing case would be shown as the raw bytes of the struct.
void PrintTo(const UsageCase& usage, std::ostream* out) {
    *out << usage.name;
}

class CliBadUsage : public ::testing::TestWithParam<UsageCase> {};

// Runs the tool once per row in an empty scratch directory and checks status, message and
// leftovers. The input files named in the rows are not created, so a row passes only if the tool
// objects to the command line before it complains about a missing file.
TEST_P(CliBadUsage, ExitsWithStatusTwoAndSaysWhy) {
    const UsageCase& usage = GetParam();
    ScratchDirectory scratch;
    const CliRun run = runCli(usage.arguments, scratch.path());
    // Status 2 is kept for bad usage; a well-formed command whose input turns out to be bad is
    // expected to end with 1, as the video tests check.
    EXPECT_EQ(run.exitStatus, 2) << run.err;
    EXPECT_NE(run.err.find(usage.messagePart), std::string::npos)
        << "have message \"" << run.err << "\", want it to contain \"" << usage.messagePart << "\"";
    // Besides the reason, each usage error has to point to the help text.
    EXPECT_NE(run.err.find("flickerloom --help"), std::string::npos) << run.err;
    // The directory started empty, so an entry here would mean that an output or temporary file
    // was opened before the arguments had been checked.
    EXPECT_TRUE(scratch.entries().empty());
}

// Several rows sit just past a limit of the format's 16-bit fields. A delay counts hundredths of a
// second up to 65535, which is 655350 ms, so 655351 is one past it; 0.001 fps would need 100 /
// 0.001 = 100000 hundredths. The row with 257 threads also covers the spelling with an equals
// sign. Where two options clash, the expected text names the rule instead of a single value.
const UsageCase kBadUsage[] = {
    {"no_command", {}, "no command"},
    {"unknown_command", {"convert"}, "unknown command convert"},
    {"unknown_option", {"encode", "--speed", "9", "-o", "a.gif", "a.png"}, "unknown option --speed"},
    {"option_without_value", {"encode", "-o", "a.gif", "a.png", "--delay"}, "--delay needs a value"},
    {"delay_not_a_number", {"encode", "--delay", "fast", "-o", "a.gif", "a.png"}, "--delay: 'fast'"},
    {"delay_negative", {"encode", "--delay", "-10", "-o", "a.gif", "a.png"}, "--delay: '-10'"},
    {"delay_beyond_gif_limit", {"encode", "--delay", "655351", "-o", "a.gif", "a.png"}, "--delay: '655351'"},
    {"fps_zero", {"encode", "--fps", "0", "-o", "a.gif", "a.png"}, "--fps: '0'"},
    {"fps_too_slow_for_gif", {"encode", "--fps", "0.001", "-o", "a.gif", "a.png"}, "beyond the GIF limit"},
    {"delay_and_fps", {"encode", "--delay", "40", "--fps", "25", "-o", "a.gif", "a.png"}, "not both"},
    {"repeat_negative", {"encode", "--repeat", "-1", "-o", "a.gif", "a.png"}, "--repeat: '-1'"},
    {"repeat_beyond_gif_limit", {"encode", "--repeat", "65536", "-o", "a.gif", "a.png"}, "--repeat: '65536'"},
    {"quality_zero", {"encode", "--quality", "0", "-o", "a.gif", "a.png"}, "--quality: '0'"},
    {"transparent_short", {"encode", "--transparent", "fff", "-o", "a.gif", "a.png"}, "--transparent: 'fff'"},
    {"transparent_not_hex", {"encode", "--transparent", "00gg00", "-o", "a.gif", "a.png"}, "--transparent"},
    {"dispose_beyond_gif_methods", {"encode", "--dispose", "4", "-o", "a.gif", "a.png"}, "--dispose: '4'"},
    {"threads_zero", {"encode", "--threads", "0", "-o", "a.gif", "a.png"}, "--threads: '0'"},
    {"threads_beyond_limit", {"encode", "--threads=257", "-o", "a.gif", "a.png"}, "--threads: '257'"},
    {"size_malformed", {"encode", "--size", "640", "-o", "a.gif", "-"}, "--size: '640'"},
    {"encode_without_output", {"encode", "a.png"}, "-o OUT.gif"},
    {"encode_without_input", {"encode", "-o", "a.gif"}, "at least one PNG"},
    {"png_from_standard_input", {"encode", "-o", "a.gif", "-"}, "--size"},
    {"raw_from_two_inputs", {"encode", "--size", "4x4", "-o", "a.gif", "a.raw", "b.raw"}, "one file"},
    {"demo_with_input", {"demo", "frame.png"}, "demo takes no input"},
    {"demo_with_size", {"demo", "--size", "4x4"}, "demo takes no --size"},
    {"demo_with_width", {"demo", "--width", "40"}, "demo takes no --width"},
    {"width_zero", {"encode", "--width", "0", "-o", "a.gif", "a.mp4"}, "--width: '0'"},
    {"height_beyond_gif", {"encode", "--height", "65536", "-o", "a.gif", "a.mp4"}, "--height: '65536'"},
    {"start_not_a_time", {"encode", "--start", "1:2:3:4", "-o", "a.gif", "a.mp4"}, "--start: '1:2:3:4' is not a time"},
    {"start_minutes_past_sixty", {"encode", "--start", "1:75", "-o", "a.gif", "a.mp4"}, "--start: '1:75'"},
    {"start_negative", {"encode", "--start", "-3", "-o", "a.gif", "a.mp4"}, "--start: '-3'"},
    {"duration_zero", {"encode", "--duration", "0", "-o", "a.gif", "a.mp4"}, "--duration: '0'"},
    {"stream_not_a_number", {"encode", "--stream", "v", "-o", "a.gif", "a.mp4"}, "--stream: 'v'"},
    {"width_on_raw_frames", {"encode", "--size", "4x4", "--width", "2", "-o", "a.gif", "a.raw"},
     "are for video input"},
    {"start_on_png_frames", {"encode", "--start", "1", "-o", "a.gif", "a.png", "b.png"}, "are for video input"},
};

// The lambda turns the row's name into the test's suffix, so a failure reads as unknown_option and
// not as a bare index.
INSTANTIATE_TEST_SUITE_P(EveryMistake, CliBadUsage, ::testing::ValuesIn(kBadUsage),
                         [](const ::testing::TestParamInfo<UsageCase>& info) { return std::string(info.param.name); });

// Help has to work with and without a command in front, in the long and the short form. The text
// is expected on standard output with status 0, since it was asked for and is no error.
TEST(CliUsage, HelpListsEveryOption) {
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"--help"}, {"-h"}, {"encode", "--help"}, {"demo", "-h"}}) {
        // The first word is enough to tell the four command lines apart in a failure, as it
        // differs in each of them.
        SCOPED_TRACE(arguments.front());
        const CliRun run = runCli(arguments);
        EXPECT_EQ(run.exitStatus, 0);
        for (const char* option : {"encode", "demo", "--size", "--delay", "--fps", "--repeat", "--quality",
                                   "--transparent", "--dispose", "--threads", "--quiet", "--version", "-o",
                                   "--width", "--height", "--start", "--duration", "--stream"}) {
            EXPECT_NE(run.out.find(option), std::string::npos) << "help does not mention " << option;
        }
    }
}

// The version macro is a string literal that the preprocessor leaves beside its neighbours, so the
// three pieces join at compile time. The comparison is exact: an extra line or a missing newline
// fails.
TEST(CliUsage, VersionIsTheProjectVersion) {
    const CliRun run = runCli({"--version"});
    EXPECT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.out, "flickerloom " FLICKERLOOM_VERSION "\n");
}

// Four 4x4 frames on standard input.
CliOptions smallClip(const ScratchDirectory& scratch, bool errorToTerminal) {
    CliOptions options;
    options.workingDirectory = scratch.path();
    // Four frames of 4 x 4 pixels with 4 bytes each make 256 bytes. Each byte has the same value,
    // so the frames are identical and only their number and size matter to these tests.
    options.input = std::string(4 * 4 * 4 * 4, '\x7f');
    options.errorToTerminal = errorToTerminal;
    return options;
}

// With standard error going to a file or pipe, the only output should be the closing summary. The
// lone dash makes the tool read standard input, and the size tells it how to cut those bytes into
// frames.
TEST(CliReporting, SummaryButNoProgressLineWhenStandardErrorIsNotATerminal) {
    ScratchDirectory scratch;
    const CliRun run = runCli({"encode", "--size", "4x4", "-o", "clip.gif", "-"}, smallClip(scratch, false));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_NE(run.err.find("wrote clip.gif: 4 frames of 4x4"), std::string::npos) << run.err;
    // The progress line starts with a carriage return to redraw itself, so a single one of these
    // proves that progress was written.
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << "no progress line into a file or pipe: " << run.err;
    // One newline means one line: the summary and nothing beside it.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
}

TEST(CliReporting, ProgressLineOnATerminal) {
    ScratchDirectory scratch;
    const CliRun run = runCli({"encode", "--size", "4x4", "-o", "clip.gif", "-"}, smallClip(scratch, true));
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // The length of standard input is not known ahead, so the line counts frames without a total;
    // the first one also checks the singular form.
    EXPECT_NE(run.err.find("\rflickerloom: 1 frame,"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("frames/s"), std::string::npos) << "the speed, not to be read as a frame rate: " << run.err;
    EXPECT_NE(run.err.find("wrote clip.gif: 4 frames of 4x4"), std::string::npos) << run.err;
}

// A raw file's length gives the frame count ahead, so the line has a total.
TEST(CliReporting, ProgressLineCountsTowardsTheTotalWhereItIsKnown) {
    ScratchDirectory scratch;
    CliOptions options = smallClip(scratch, true);
    writeFile(scratch.file("clip.raw"), options.input);
    // Standard input is emptied so that the four frames can only come from the file.
    options.input.clear();
    const CliRun run = runCli({"encode", "--size", "4x4", "-o", "clip.gif", "clip.raw"}, options);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // The file holds 256 bytes at 64 bytes a frame, so the total is 4 and the first frame is 25%
    // of it.
    EXPECT_NE(run.err.find("\rflickerloom: 1 of 4 frames (25%), "), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(" left"), std::string::npos) << run.err;
}

// The terminal is switched on here because that is the case in which progress would otherwise
// appear. The error text must be exactly empty, and the file is checked too, since silence alone
// could also come from a run that did nothing.
TEST(CliReporting, QuietSaysNothingEvenOnATerminal) {
    ScratchDirectory scratch;
    const CliRun run = runCli({"encode", "-q", "--size", "4x4", "-o", "clip.gif", "-"}, smallClip(scratch, true));
    ASSERT_EQ(run.exitStatus, 0);
    EXPECT_EQ(run.err, "");
    EXPECT_TRUE(fileExists(scratch.file("clip.gif")));
}

}  // namespace
