// Video and animated images straight in: frames, timing, scaling and
// trimming checked with giflib against the source's own frames (decoded to
// raw by the ffmpeg program) encoded through the Flickerloom class, and
// every kind of bad file. The videos are made here with the ffmpeg program.

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <numeric>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "CliRunner.h"
#include "GifDecode.h"
#include "encoder/Flickerloom.h"

namespace {

using Pixels = std::vector<uint8_t>;

// Runs the ffmpeg program quietly in `directory`.
void ffmpeg(const std::string& directory, const std::string& arguments) {
    // The command goes through the shell after changing into the directory, so file names in the
    // arguments are relative to it and any quoting is up to the caller. The flags keep ffmpeg from
    // reading the test's own input and from asking before it overwrites a file. The assertion
    // leaves only this helper, not the test that called it.
    const std::string command = "cd '" + directory + "' && " FLICKERLOOM_FFMPEG " -v error -nostdin -y " + arguments;
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
}

// The source's frames as `ffmpeg -f rawvideo -pix_fmt argb` gives them.
std::vector<Pixels> rawFramesOf(const ScratchDirectory& scratch, const std::string& video, uint32_t width,
                                uint32_t height) {
    // Passthrough hands out each decoded frame once, with none repeated or dropped to suit a
    // constant rate, so indexes into the result match the source's frames. The raw file is
    // overwritten by the next call in the same directory.
    ffmpeg(scratch.path(), "-i " + video + " -fps_mode passthrough -f rawvideo -pix_fmt argb frames.raw");
    const std::string bytes = readFile(scratch.file("frames.raw"));
    // Widening the first factor makes the whole product size_t. For 160 x 90 it gives 57600 bytes
    // a frame.
    const size_t frameBytes = size_t{width} * height * 4;
    std::vector<Pixels> frames;
    // An incomplete frame at the end fails the condition and is left out, so the iterators never
    // run past the buffer.
    for (size_t at = 0; at + frameBytes <= bytes.size(); at += frameBytes) {
        frames.emplace_back(bytes.begin() + at, bytes.begin() + at + frameBytes);
    }
    return frames;
}

// What the tool writes for `frames` with these delays (hundredths).
std::string encodeWithClass(const std::vector<Pixels>& frames, uint32_t width, uint32_t height,
                            const std::vector<int>& delays) {
    // Builds the expected file by driving the encoder class directly. Repeat 0 is set because the
    // tool's files are compared byte for byte with this result and so must carry the same looping
    // block.
    Flickerloom encoder;
    encoder.setRepeat(0);
    encoder.start();
    for (size_t i = 0; i < frames.size(); ++i) {
        // The setter takes milliseconds and rounds to hundredths, so 3 goes in as 30 and comes
        // back as 3. The checked access throws if there are fewer delays than frames.
        encoder.setDelay(delays.at(i) * 10);
        // The second argument counts pixels, not bytes.
        EXPECT_TRUE(encoder.addFrame(frames[i].data(), width * height, width, height));
    }
    encoder.finish();
    return encoder.getStream()->str();
}

// Gathers the delays in hundredths of a second, the unit the GIF stores, so the tests can compare
// a whole rhythm at once.
std::vector<int> delaysOf(const DecodedGif& gif) {
    std::vector<int> delays;
    for (const DecodedFrame& frame : gif.frames) delays.push_back(frame.delay);
    return delays;
}

// Repeats the pattern end to end: {3, 3, 4} taken 20 times gives 60 delays that add up to 200.
std::vector<int> repeated(const std::vector<int>& pattern, size_t times) {
    std::vector<int> all;
    for (size_t i = 0; i < times; ++i) all.insert(all.end(), pattern.begin(), pattern.end());
    return all;
}

// Runs the tool in `scratch`; the decoded GIF it wrote to out.gif.
DecodedGif encodeVideo(const ScratchDirectory& scratch, std::vector<std::string> arguments, std::string* bytes = nullptr) {
    // The common options go in front, so callers pass only what is special to them and the input
    // name. The output name is fixed, so a second call in the same directory replaces the first
    // result; the bytes have to be taken through the pointer to survive it.
    arguments.insert(arguments.begin(), {"encode", "-q", "-o", "out.gif"});
    const CliRun run = runCli(arguments, scratch.path());
    // These checks do not stop the helper, because a fatal assertion cannot be used in a function
    // that returns a value.
    EXPECT_EQ(run.exitStatus, 0) << run.err;
    const std::string gif = readFile(scratch.file("out.gif"));
    if (bytes) *bytes = gif;
    DecodedGif decoded = decodeGif(gif);
    EXPECT_TRUE(decoded.ok) << decoded.error;
    return decoded;
}

// 160x90, 30 fps, 2.00 s: 60 frames of ffmpeg's moving test picture.
void writeClip(const ScratchDirectory& scratch, const std::string& name, const std::string& options = "") {
    // The extra options stand just before the output name, so they apply to the file written, such
    // as a codec or the key frame distance.
    ffmpeg(scratch.path(), "-f lavfi -i testsrc2=size=160x90:rate=30 -frames:v 60 -pix_fmt yuv420p " + options + " " +
                               name);
}

// Checks size, timing and pixels of a plain conversion, then repeats it with fixed thread counts,
// which must not change a byte.
TEST(VideoIn, Mp4KeepsEveryFrameAndItsTiming) {
    ScratchDirectory scratch;
    writeClip(scratch, "clip.mp4");
    std::string gif;
    const DecodedGif decoded = encodeVideo(scratch, {"clip.mp4"}, &gif);
    EXPECT_EQ(decoded.screenWidth, 160);
    EXPECT_EQ(decoded.screenHeight, 90);
    const std::vector<int> delays = delaysOf(decoded);
    // At 30 fps the frames end at 3.33, 6.67 and 10 hundredths. Rounded down these are 3, 6 and
    // 10, so the delays are 3, 3 and 4, and no error builds up over the clip.
    EXPECT_EQ(delays, repeated({3, 3, 4}, 20)) << "30 fps in hundredths, the rounding carried";
    EXPECT_EQ(std::accumulate(delays.begin(), delays.end(), 0), 200) << "60 frames at 30 fps last 2.00 s";

    // The pixels are the pipe's, to the byte, on one thread and on several.
    const std::string want = encodeWithClass(rawFramesOf(scratch, "clip.mp4", 160, 90), 160, 90, delays);
    // The strings are compared inside EXPECT_TRUE so that a failure reports the two sizes instead
    // of printing whole binary files.
    EXPECT_TRUE(gif == want) << "have " << gif.size() << " bytes, want " << want.size();
    for (const char* threads : {"1", "3"}) {
        std::string threaded;
        encodeVideo(scratch, {"--threads", threads, "clip.mp4"}, &threaded);
        EXPECT_TRUE(threaded == want) << threads << " threads";
    }
}

// Lowering the rate must pick source frames by their time and give the delays of the new rate. The
// 60 source frames at 30 fps become 30 at 15 fps, each second one, and 20 at 10 fps, each third
// one.
TEST(VideoIn, FrameRateResamplesByTimestamp) {
    ScratchDirectory scratch;
    writeClip(scratch, "clip.mp4");
    const std::vector<Pixels> source = rawFramesOf(scratch, "clip.mp4", 160, 90);
    // The loop below takes frames by index and the delay lists are sized for 60 frames, so a
    // different count would make the comparison meaningless.
    ASSERT_EQ(source.size(), 60u);
    struct {
        const char* fps;
        // The source frames shown, every `step`th from the first, and the delays.
        size_t step;
        // At 15 fps the frames end at 6.67, 13.33 and 20 hundredths; rounded down, that gives
        // delays of 6, 7 and 7. At 10 fps each lasts exactly 10.
        std::vector<int> delays;
    } const cases[] = {
        {"15", 2, repeated({6, 7, 7}, 10)},
        {"10", 3, repeated({10}, 20)},
    };
    for (const auto& test : cases) {
        std::string gif;
        const DecodedGif decoded = encodeVideo(scratch, {"--fps", test.fps, "clip.mp4"}, &gif);
        EXPECT_EQ(delaysOf(decoded), test.delays) << "--fps " << test.fps;
        std::vector<Pixels> shown;
        for (size_t i = 0; i < source.size(); i += test.step) shown.push_back(source[i]);
        EXPECT_TRUE(gif == encodeWithClass(shown, 160, 90, test.delays))
            << "--fps " << test.fps << ": have " << decoded.frames.size() << " frames, want " << shown.size();
    }
}

// Decoding a lossy clip once to raw and storing those pixels without loss gives two inputs with
// the same colours. One goes through the raw reader and the other through the video reader, and
// both must end in the same GIF.
TEST(VideoIn, LosslessVideoGivesTheBytesOfItsRawFrames) {
    ScratchDirectory scratch;
    writeClip(scratch, "clip.mp4");
    ffmpeg(scratch.path(), "-i clip.mp4 -f rawvideo -pix_fmt argb clip.raw");
    // The codec is lossless and its pixel format keeps red, green and blue, so no colour
    // conversion can alter the pixels on the way.
    ffmpeg(scratch.path(), "-f rawvideo -pix_fmt argb -s 160x90 -r 30 -i clip.raw -c:v ffv1 -pix_fmt bgr0 clip.mkv");
    // Only the first element needs its type spelled out; from it the list's element type is
    // deduced and the second is converted.
    for (const std::vector<std::string>& timing : {std::vector<std::string>{"--fps", "30"}, {"--delay", "50"}}) {
        std::vector<std::string> raw = {"encode", "-q", "--size", "160x90", "-o", "raw.gif", "clip.raw"};
        // Position 2 is just behind the command and the quiet flag, which keeps each option
        // together with its value.
        raw.insert(raw.begin() + 2, timing.begin(), timing.end());
        ASSERT_EQ(runCli(raw, scratch.path()).exitStatus, 0);
        std::vector<std::string> video = timing;
        video.push_back("clip.mkv");
        std::string gif;
        encodeVideo(scratch, video, &gif);
        // The raw run writes to a name of its own, since the video run overwrites out.gif.
        EXPECT_TRUE(gif == readFile(scratch.file("raw.gif"))) << timing.front();
    }
}

TEST(VideoIn, VariableFrameRateKeepsItsRhythm) {
    ScratchDirectory scratch;
    // Frames at 0, 0.1, 0.4, 0.5 and 0.6 s, each 0.1 s long but the second.
    ffmpeg(scratch.path(),
           "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 5 -vf \"setpts='(N*0.1+0.2*gte(N,2))/TB'\" "
           "-fps_mode vfr vfr.mkv");
    // The filter adds 0.2 s from the third frame on, so the second stays for 0.4 - 0.1 = 0.3 s.
    // The last frame has no successor to measure against, and its delay of 10 has to come from its
    // own length.
    EXPECT_EQ(delaysOf(encodeVideo(scratch, {"vfr.mkv"})), (std::vector<int>{10, 30, 10, 10, 10}));
}

// When one side is given, the other follows from the shape of the picture as shown; when both are
// given, they are taken as they are, even if that distorts it.
TEST(VideoIn, ScalesToTheSizeAsked) {
    ScratchDirectory scratch;
    writeClip(scratch, "clip.mp4");
    // Pixels twice as wide as high: 64x48 stored, 128x48 shown.
    ffmpeg(scratch.path(), "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 3 -vf setsar=2 -pix_fmt yuv420p wide.mp4");
    // Worked sizes: height 30 gives 160 * 30 / 90 = 53.3, so 53. For the wide pixels the shown
    // width of 128 counts: height 30 gives 128 * 30 / 48 = 80, and width 64 gives 48 * 64 / 128 =
    // 24. Width 320 shows that enlarging works too.
    struct {
        std::vector<std::string> arguments;
        int width;
        int height;
    } const cases[] = {
        {{"--width", "80", "clip.mp4"}, 80, 45},
        {{"--height", "30", "clip.mp4"}, 53, 30},
        {{"--width", "40", "--height", "40", "clip.mp4"}, 40, 40},
        {{"--width", "320", "clip.mp4"}, 320, 180},
        {{"--height", "30", "wide.mp4"}, 80, 30},
        {{"--width", "64", "wide.mp4"}, 64, 24},
    };
    for (const auto& test : cases) {
        const DecodedGif decoded = encodeVideo(scratch, test.arguments);
        EXPECT_EQ(decoded.screenWidth, test.width) << test.arguments[0] << " " << test.arguments[1];
        EXPECT_EQ(decoded.screenHeight, test.height) << test.arguments[0] << " " << test.arguments[1];
        // The next line reads the first frame, so an empty result has to end the test here.
        ASSERT_FALSE(decoded.frames.empty());
        EXPECT_EQ(decoded.frames[0].width, test.width);
    }
}

// A start between two key frames is the hard case: decoding may have to begin at an earlier one,
// and the frames before the start must then be dropped. The whole file is compared, so one frame
// too many or too few at either end fails.
TEST(VideoIn, TrimsToTheStartAndDurationAsked) {
    ScratchDirectory scratch;
    // A key frame every 10 frames, so the start is reached by seeking.
    writeClip(scratch, "clip.mp4", "-g 10");
    const std::vector<Pixels> source = rawFramesOf(scratch, "clip.mp4", 160, 90);
    ASSERT_EQ(source.size(), 60u);
    // At 30 fps, 0.5 s is frame index 15 and 1 s more is 30 frames, so the range ends before index
    // 45.
    const std::vector<Pixels> middle(source.begin() + 15, source.begin() + 45);
    const std::string want = encodeWithClass(middle, 160, 90, repeated({3, 3, 4}, 10));
    for (const std::vector<std::string>& trim :
         {std::vector<std::string>{"--start", "0.5", "--duration", "1"}, {"--start", "0:00.5", "--duration", "00:00:01"}}) {
        // Both spellings of the times, plain seconds and fields with colons, must lead to the same
        // file.
        std::vector<std::string> arguments = trim;
        arguments.push_back("clip.mp4");
        std::string gif;
        encodeVideo(scratch, arguments, &gif);
        EXPECT_TRUE(gif == want) << trim[1] << " " << trim[3] << ": frames 16 to 45, 1.00 s";
    }
    // 1.9 s is frame index 57 of 60, so three frames remain. Without a duration the clip runs to
    // its end.
    const std::vector<int> tail = delaysOf(encodeVideo(scratch, {"--start", "1.9", "clip.mp4"}));
    EXPECT_EQ(tail, (std::vector<int>{3, 3, 4})) << "the last 0.1 s";
}

// Follows six frames through three kinds of image input and checks that each one's own timing
// survives, or the default rate where there is none.
TEST(VideoIn, AnimatedImagesKeepTheirFramesAndDelays) {
    ScratchDirectory scratch;
    ffmpeg(scratch.path(), "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 6 -c:v png frames.mkv");
    // A GIF of the tool's own, 70 ms a frame, read back in.
    ASSERT_EQ(runCli({"encode", "-q", "--delay", "70", "-o", "in.gif", "frames.mkv"}, scratch.path()).exitStatus, 0);
    // 70 ms is 7 hundredths. The source video runs at 10 fps, so a 10 here would mean that the
    // GIF's own delays were lost.
    EXPECT_EQ(delaysOf(encodeVideo(scratch, {"in.gif"})), repeated({7}, 6));
    // An animated PNG goes to FFmpeg, not to the still-PNG reader.
    ffmpeg(scratch.path(), "-i frames.mkv -f apng anim.png");
    // The animated PNG keeps the 10 fps of the video it was made from, so each frame lasts 10
    // hundredths.
    EXPECT_EQ(delaysOf(encodeVideo(scratch, {"anim.png"})), repeated({10}, 6));
    // An image sequence, at FFmpeg's 25 fps.
    ffmpeg(scratch.path(), "-i frames.mkv frame%03d.png");
    // The pattern goes to the tool unexpanded and stands for the six numbered files. Single images
    // carry no timing, so each lasts 100 / 25 = 4 hundredths.
    const DecodedGif sequence = encodeVideo(scratch, {"frame%03d.png"});
    EXPECT_EQ(delaysOf(sequence), repeated({4}, 6));
}

// The total comes from the video's frame count, or its length at --fps.
TEST(VideoIn, ProgressCountsTowardsTheVideosFrames) {
    ScratchDirectory scratch;
    writeClip(scratch, "clip.mp4");
    CliOptions options;
    options.workingDirectory = scratch.path();
    options.errorToTerminal = true;
    // An empty rate stands for leaving the option out. The clip lasts 2 s, so 15 fps gives a total
    // of 30 frames instead of the 60 in the file.
    for (const auto& [fps, total] : {std::pair<const char*, const char*>{"", "of 60 frames ("}, {"15", "of 30 frames ("}}) {
        std::vector<std::string> arguments = {"encode", "-o", "out.gif", "clip.mp4"};
        // The option goes directly behind the command, in front of the output option.
        if (*fps) arguments.insert(arguments.begin() + 1, {"--fps", fps});
        const CliRun run = runCli(arguments, options);
        ASSERT_EQ(run.exitStatus, 0) << run.err;
        EXPECT_NE(run.err.find(std::string("\rflickerloom: 1 ") + total), std::string::npos) << run.err;
    }
}

// Decoding runs ahead of encoding by a few frames only: ten times the
// frames take hardly more memory. AddressSanitizer keeps freed memory
// aside, so its builds would grow anyway.
TEST(VideoIn, NeedsNoMoreMemoryForALongerClip) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "AddressSanitizer holds on to freed memory";
#endif
    // The lengths are a factor of ten apart so that memory growing with the clip stands out from
    // the ordinary spread between two runs.
    constexpr int kShortClip = 40;
    constexpr int kLongClip = 400;
    ScratchDirectory scratch;
    for (int length : {kShortClip, kLongClip}) {
        ffmpeg(scratch.path(), "-f lavfi -i testsrc2=size=160x120:rate=25 -frames:v " + std::to_string(length) +
                                   " -c:v ffv1 " + std::to_string(length) + ".mkv");
    }
    // The 360 extra frames of 160 x 120 with 4 bytes a pixel take 27000 kB. The limit is a quarter
    // of that, 6750 kB, or about 90 decoded frames.
    const long longClipKb = static_cast<long>(kLongClip - kShortClip) * 160 * 120 * 4 / 1024;
    for (const char* threads : {"1", "4"}) {
        long peakKb[2] = {};
        for (int i : {0, 1}) {
            const std::string clip = std::to_string(i == 0 ? kShortClip : kLongClip) + ".mkv";
            const CliRun run = runCli({"encode", "-q", "--threads", threads, "-o", "out.gif", clip}, scratch.path());
            ASSERT_EQ(run.exitStatus, 0) << run.err;
            peakKb[i] = run.peakMemoryKb;
        }
        // Only the difference of the two peaks is checked, so the tool's fixed needs, including
        // those of its threads, cancel out for the most part.
        EXPECT_LT(peakKb[1] - peakKb[0], longClipKb / 4)
            << "--threads " << threads << ": have a peak of " << peakKb[1] << " kB for " << kLongClip
            << " frames against " << peakKb[0] << " kB for " << kShortClip << ", want less than " << longClipKb / 4
            << " kB more (the extra frames take " << longClipKb << " kB)";
    }
}

// One bad input: how to make it, what to pass to the tool and what the message must contain. The
// parts are searched for separately, so the text between them is left open.
struct BadVideoCase {
    const char* name;
    // Makes the input in the scratch directory.
    std::function<void(const ScratchDirectory&)> prepare;
    // Goes behind the command and the output option, so options for the case come first and the
    // input name last.
    std::vector<std::string> arguments;
    std::vector<std::string> messageParts;
};

// Makes GoogleTest print the row's name; the struct holds a function object and vectors, which
// would otherwise be shown as bytes.
void PrintTo(const BadVideoCase& bad, std::ostream* out) {
    *out << bad.name;
}

// The first `fraction` of `from`'s bytes into `to`.
void cut(const ScratchDirectory& scratch, const std::string& from, const std::string& to, double fraction) {
    // The length is cut down to a whole byte, so half of 1001 bytes is 500.
    const std::string bytes = readFile(scratch.file(from));
    writeFile(scratch.file(to), bytes.substr(0, static_cast<size_t>(bytes.size() * fraction)));
}

// Each row runs in a scratch directory of its own, so names such as clip.mp4 can be used again.
// Unlike the rows of bad usage, these command lines are well formed and the fault lies in the
// input or in the part of it asked for.
const BadVideoCase kBadVideos[] = {
    {"not_a_video", [](const ScratchDirectory& s) { writeFile(s.file("notes.mp4"), "just some text, not a video"); },
     {"notes.mp4"}, {"notes.mp4: not a video or image that FFmpeg can read"}},
    {"empty", [](const ScratchDirectory& s) { writeFile(s.file("empty.webm"), ""); }, {"empty.webm"},
     {"empty.webm: "}},
    {"missing", [](const ScratchDirectory&) {}, {"absent.mp4"}, {"absent.mp4: cannot open: no such file"}},
    {"no_video_stream", [](const ScratchDirectory& s) { ffmpeg(s.path(), "-f lavfi -i sine -t 0.5 sound.wav"); },
     {"sound.wav"}, {"sound.wav: has no video stream"}},
    {"stream_not_video",
     [](const ScratchDirectory& s) {
         // With one picture and one sound input, ffmpeg puts the video first, as stream 0, and the
         // audio second, so stream 1 exists but is not video.
         ffmpeg(s.path(), "-f lavfi -i testsrc2=size=64x48:rate=10 -f lavfi -i sine -t 0.5 -pix_fmt yuv420p both.mkv");
     },
     {"--stream", "1", "both.mkv"}, {"both.mkv: stream 1 is not a video stream"}},
    {"stream_missing", [](const ScratchDirectory& s) { writeClip(s, "clip.mp4"); }, {"--stream", "4", "clip.mp4"},
     {"clip.mp4: has no stream 4"}},
    {"cut_before_its_index",
     [](const ScratchDirectory& s) {
         // An MP4 file normally gets its index at the end, so the first half lacks it and the
         // frames cannot be located at all.
         writeClip(s, "whole.mp4");
         cut(s, "whole.mp4", "cut.mp4", 0.5);
     },
     {"cut.mp4"}, {"cut.mp4: ", "damaged or cut short"}},
    {"cut_after_its_index",
     [](const ScratchDirectory& s) {
         // Faststart moves the index to the front. The half file then opens normally and lists all
         // frames, and the loss shows only when the data of a later one is missing.
         writeClip(s, "whole.mp4", "-movflags +faststart");
         cut(s, "whole.mp4", "cut.mp4", 0.5);
     },
     {"cut.mp4"}, {"cut.mp4: ", "cut short"}},
    {"cut_matroska",
     [](const ScratchDirectory& s) {
         // Matroska keeps its frames in sequence, so the first half can be read until the cut
         // falls within one of them.
         writeClip(s, "whole.mkv", "-c:v ffv1");
         cut(s, "whole.mkv", "cut.mkv", 0.5);
     },
     {"--threads", "1", "cut.mkv"}, {"cut.mkv: ends inside frame", "cut short"}},
    {"start_past_the_end", [](const ScratchDirectory& s) { writeClip(s, "clip.mp4"); }, {"--start", "5", "clip.mp4"},
     {"clip.mp4: has no frames in the part asked for"}},
    {"frame_damaged_midway",
     [](const ScratchDirectory& s) {
         ffmpeg(s.path(), "-f lavfi -i testsrc2=size=64x48:rate=10 -frames:v 10 -c:v png frames.mkv");
         std::string bytes = readFile(s.file("frames.mkv"));
         // Starting from npos makes the first search begin at 0, because adding 1 wraps around.
         // Each further search starts just past the last hit, so five rounds end at the signature
         // of the fifth frame.
         size_t at = std::string::npos;
         for (int frame = 0; frame < 5; ++frame) at = bytes.find("\x89PNG", at + 1);
         // Three bytes replace three bytes, so sizes and positions in the container stay right and
         // only this frame's signature is broken. The error must therefore name frame 5 and not
         // the file's structure.
         bytes.replace(at + 1, 3, "XYZ");
         writeFile(s.file("damaged.mkv"), bytes);
     },
     {"damaged.mkv"}, {"damaged.mkv: frame 5 cannot be decoded", "invalid data"}},
};

class VideoBadInput : public ::testing::TestWithParam<BadVideoCase> {};

// Prepares the input, runs the tool and checks that it fails with one clear line and leaves the
// directory as it was.
TEST_P(VideoBadInput, IsNamedAndLeavesNoOutput) {
    const BadVideoCase& bad = GetParam();
    ScratchDirectory scratch;
    bad.prepare(scratch);
    // Taken after the preparation, so the input files themselves do not count as something left
    // behind.
    const std::vector<std::string> inputsBefore = scratch.entries();
    std::vector<std::string> arguments = {"encode", "-o", "out.gif"};
    arguments.insert(arguments.end(), bad.arguments.begin(), bad.arguments.end());
    const CliRun run = runCli(arguments, scratch.path());
    // Status 1 means that the work failed, as against 2 for a command line that was wrong.
    EXPECT_EQ(run.exitStatus, 1) << run.err;
    for (const std::string& part : bad.messageParts) {
        EXPECT_NE(run.err.find(part), std::string::npos)
            << "have message \"" << run.err << "\", want it to contain \"" << part << "\"";
    }
    // The quiet flag is not given, so this also shows that neither a summary nor messages from the
    // decoding library get through.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line, nothing else: " << run.err;
    EXPECT_EQ(scratch.entries(), inputsBefore) << "no output and no temporary file may be left";
}

// Names each case after its row, as the letters, digits and underscores in the names allow.
INSTANTIATE_TEST_SUITE_P(EveryKind, VideoBadInput, ::testing::ValuesIn(kBadVideos),
                         [](const ::testing::TestParamInfo<BadVideoCase>& info) { return std::string(info.param.name); });

}  // namespace
