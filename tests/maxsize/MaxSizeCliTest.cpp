// The command's --max-size: the GIF it writes against plain encodes of each
// rung through the class, from a file, standard input and PNG files; the
// suffixes; bad sizes; a budget nothing fits.

#include <png.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "CliRunner.h"
#include "GifDecode.h"
#include "PngFixtures.h"
#include "SyntheticImages.h"
#include "encoder/Flickerloom.h"
#include "encoder/SizeBudget.h"

namespace {

constexpr uint32_t kWidth = 40;
constexpr uint32_t kHeight = 24;
constexpr uint32_t kFrames = 40;
constexpr int kDelayMs = 40;

// A window panning over a photo: every frame changes, with thousands of colours.
std::vector<std::vector<uint8_t>> panFrames() {
    // Frame f shows columns f to f + 39 of the photo. The last frame, 39, ends at column 78, so a
    // photo 80 wide holds every window.
    const uint32_t wide = kWidth + kFrames;
    const std::vector<uint8_t> photo = synthetic::hostFrame(synthetic::Picture::Photo, wide, kHeight, 3);
    std::vector<std::vector<uint8_t>> frames;
    for (uint32_t f = 0; f < kFrames; ++f) {
        std::vector<uint8_t> frame(4 * kWidth * kHeight);
        for (uint32_t y = 0; y < kHeight; ++y) {
            // Offsets count pixels and are then multiplied by 4 bytes. For y = 1 and f = 2 the
            // copy starts at photo pixel 82, byte 328, and fills 160 bytes from byte 160 of the
            // frame.
            std::copy_n(&photo[4 * (y * wide + f)], 4 * kWidth, &frame[4 * y * kWidth]);
        }
        frames.push_back(frame);
    }
    return frames;
}

// Every rung takes a full encode of the clip, so the frames and rung sizes are made once for the
// suite and only read by the tests. The scratch directory and the raw file are made anew for each
// test.
class MaxSizeCli : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        // The frames must exist before the sizes are measured, because plain() reads them.
        frames = new std::vector<std::vector<uint8_t>>(panFrames());
        sizes = new std::vector<uint64_t>;
        // Entry r is the size of ladder entry r. The rung lookups below depend on this shared
        // index.
        for (const SizeBudgetRung& rung : sizeBudgetLadder()) sizes->push_back(plain(rung).size());
    }
    static void TearDownTestSuite() {
        delete frames;
        delete sizes;
    }

    void SetUp() override {
        // The frames are joined without header or separator, 3840 bytes each, so the command can
        // only learn their shape from --size.
        for (const std::vector<uint8_t>& frame : *frames) raw.append(frame.begin(), frame.end());
        writeFile(directory.file("clip.raw"), raw);
    }

    // What the class writes for `rung`, with the command's defaults.
    static std::string plain(const SizeBudgetRung& rung) {
        Flickerloom encoder;
        // These settings have to match what the command uses, since the tests compare whole files
        // byte for byte. Only refine and lossy vary from rung to rung.
        encoder.setRepeat(0);
        encoder.setDelay(kDelayMs);
        encoder.setOptimize(true);
        encoder.setRefine(rung.refine);
        encoder.setLossy(rung.lossy);
        encoder.start();
        // The second argument counts pixels, 960 here, not the 3840 bytes of the frame.
        for (const std::vector<uint8_t>& frame : *frames) encoder.addFrame(frame.data(), kWidth * kHeight, kWidth, kHeight);
        encoder.finish();
        return encoder.getStream()->str();
    }

    // The first rung no larger than `budget`, and its plain GIF.
    static size_t firstFitRung(uint64_t budget) {
        // Takes the first rung in ladder order that fits and returns sizes->size() if none does.
        // The index check has to come before the read.
        size_t r = 0;
        while (r < sizes->size() && (*sizes)[r] > budget) ++r;
        return r;
    }
    static std::string firstFit(uint64_t budget) {
        const size_t r = firstFitRung(budget);
        // An empty string stands for a budget that no rung meets; a caller that needs a GIF has to
        // check for it first.
        return r < sizes->size() ? plain(sizeBudgetLadder()[r]) : std::string();
    }

    CliRun encode(const std::string& size, const std::string& input = "clip.raw", const CliOptions& extra = {}) {
        // Works on a copy of the caller's options, with the working directory always replaced by
        // the scratch one, so clip.raw and out.gif resolve there.
        CliOptions options = extra;
        options.workingDirectory = directory.path();
        return runCli({"encode", "--size", std::to_string(kWidth) + "x" + std::to_string(kHeight), "--delay",
                       std::to_string(kDelayMs), "--threads", "3", "--max-size", size, "-o", "out.gif", input},
                      options);
    }

    static std::vector<std::vector<uint8_t>>* frames;
    static std::vector<uint64_t>* sizes;
    ScratchDirectory directory;
    std::string raw;
};

std::vector<std::vector<uint8_t>>* MaxSizeCli::frames = nullptr;
std::vector<uint64_t>* MaxSizeCli::sizes = nullptr;

TEST_F(MaxSizeCli, FromAFileAndFromStandardInputTheFirstRungThatFits) {
    // Halfway between the first and last sizes, the last rung fits and the first does not, so the
    // command really has to step down the ladder.
    const uint64_t budget = (sizes->front() + sizes->back()) / 2;
    const std::string want = firstFit(budget);
    ASSERT_FALSE(want.empty());

    const CliRun fromFile = encode(std::to_string(budget));
    ASSERT_EQ(fromFile.exitStatus, 0) << fromFile.err;
    EXPECT_TRUE(readFile(directory.file("out.gif")) == want) << "from a file";
    // The message tells the two input paths apart: a named file can be opened again for another
    // pass, while standard input has to be stored, as the check on the piped run expects.
    EXPECT_NE(fromFile.err.find("read again from the input"), std::string::npos) << fromFile.err;

    CliOptions piped;
    piped.input = raw;
    const CliRun fromPipe = encode(std::to_string(budget), "-", piped);
    ASSERT_EQ(fromPipe.exitStatus, 0) << fromPipe.err;
    const std::string written = readFile(directory.file("out.gif"));
    EXPECT_TRUE(written == want) << "from standard input";
    EXPECT_NE(fromPipe.err.find("kept in a temporary file"), std::string::npos) << fromPipe.err;
    EXPECT_LE(written.size(), budget);
    const DecodedGif decoded = decodeGif(written);
    EXPECT_TRUE(decoded.ok) << decoded.error;
}

TEST_F(MaxSizeCli, PngFramesGiveTheRawFramesGif) {
    const PngKind rgb{"rgb8", PNG_COLOR_TYPE_RGB, 8};
    std::vector<std::string> arguments = {"encode", "-q", "--delay", std::to_string(kDelayMs), "--max-size",
                                          std::to_string((sizes->front() + sizes->back()) / 2), "-o", "out.gif"};
    for (uint32_t f = 0; f < kFrames; ++f) {
        // Counting from 100 gives every name three digits, frame100 to frame139, so the names also
        // sort in frame order.
        const std::string name = "frame" + std::to_string(100 + f) + ".png";
        ASSERT_TRUE(writePng(directory.file(name), rgb, kWidth, kHeight, (*frames)[f]));
        arguments.push_back(name);
    }
    const CliRun run = runCli(arguments, directory.path());
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    EXPECT_TRUE(readFile(directory.file("out.gif")) == firstFit((sizes->front() + sizes->back()) / 2));
}

// A way of writing sizes: a number of `units` (written with `decimals`
// places) times `scale`; `misread` is the other family's unit (1000 for
// 1024 and the other way round), 0 for plain bytes.
struct SuffixForm {
    const char* suffix;
    double scale;
    double misread;
    int decimals;
};

TEST_F(MaxSizeCli, SuffixesArePowersOf1000And1024) {
    const SuffixForm forms[] = {
        {"k", 1e3, 1024, 0},           {"k", 1e3, 1024, 1},     {"M", 1e6, 1048576, 3},
        {"Ki", 1024, 1e3, 0},          {"Mi", 1048576, 1e6, 3}, {"", 1, 0, 0},
    };
    for (const SuffixForm& form : forms) {
        // The first rung whose size, rounded up to the form's step, picks that
        // rung, and whose misreading picks another.
        const double step = form.scale / std::pow(10.0, form.decimals);
        std::string written;
        size_t want = 0;
        // Rung 0 is left out: reading k as 1024 only enlarges the budget, and a larger budget
        // would still pick rung 0.
        for (size_t r = 1; r < sizes->size() && written.empty(); ++r) {
            // Rounding up keeps the written budget from falling below the rung's size. For 12345
            // bytes as k with one decimal, units is 124, written 12.4k, which is 12400 bytes, or
            // 12697 if misread.
            const double units = std::ceil(static_cast<double>((*sizes)[r]) / step);
            const auto bytes = static_cast<uint64_t>(std::floor(units * step));
            const auto misread = static_cast<uint64_t>(std::floor(units * form.misread / std::pow(10.0, form.decimals)));
            // Skips a rung if rounding up already admits an earlier one, or if the misread budget
            // picks the same rung and so would prove nothing. Plain bytes have no misreading to
            // rule out.
            if (firstFitRung(bytes) != r || (form.misread > 0 && firstFitRung(misread) == r)) continue;
            char number[64];
            std::snprintf(number, sizeof number, "%.*f", form.decimals, units / std::pow(10.0, form.decimals));
            written = std::string(number) + form.suffix;
            want = r;
        }
        ASSERT_FALSE(written.empty()) << "no rung tells '" << form.suffix << "' apart";
        const CliRun run = encode(written);
        ASSERT_EQ(run.exitStatus, 0) << written << ": " << run.err;
        EXPECT_TRUE(readFile(directory.file("out.gif")) == plain(sizeBudgetLadder()[want]))
            << written << ": have " << readFile(directory.file("out.gif")).size() << " bytes, want rung " << want << " of "
            << (*sizes)[want] << " bytes";
    }
}

TEST_F(MaxSizeCli, BadSizesAreUsageErrors) {
    // Covers zero, signs, exponents, unknown or wrongly cased suffixes, a missing number, an inner
    // space and amounts below one byte, such as 0.0001k, a tenth of a byte.
    for (const char* size : {"0", "-1", "-5k", "abc", "12kb", "12K", "1.5", "k", "", "1e6", "0.0001k", "1..5k", "5 k"}) {
        const CliRun run = encode(size);
        // Status 2 marks a usage error; a valid budget that nothing meets ends with status 1
        // instead.
        EXPECT_EQ(run.exitStatus, 2) << "'" << size << "': " << run.err;
        EXPECT_NE(run.err.find("--max-size"), std::string::npos) << "'" << size << "': " << run.err;
        EXPECT_NE(run.err.find("--help"), std::string::npos) << "'" << size << "': " << run.err;
        EXPECT_FALSE(fileExists(directory.file("out.gif"))) << size;
    }
}

TEST_F(MaxSizeCli, NothingFitsWritesNothingAndSaysWhatWouldShrinkIt) {
    CliOptions piped;
    piped.input = raw;
    for (const std::string& input : {std::string("clip.raw"), std::string("-")}) {
        // One byte under the last rung's size is the largest budget which that rung misses.
        const CliRun run = encode(std::to_string(sizes->back() - 1), input, piped);
        EXPECT_EQ(run.exitStatus, 1) << input << ": " << run.err;
        EXPECT_FALSE(fileExists(directory.file("out.gif"))) << input;
        // The listing must hold the input alone, so neither a partial GIF nor a temporary file may
        // remain in the working directory.
        EXPECT_EQ(directory.entries(), std::vector<std::string>{"clip.raw"}) << input;
        for (const char* said : {"smallest file reached", "--lossy 200", "--width", "--fps", "--start/--duration"}) {
            EXPECT_NE(run.err.find(said), std::string::npos) << input << ": have " << run.err << ", want " << said;
        }
    }
}

TEST_F(MaxSizeCli, ProgressNamesEachPass) {
    CliOptions terminal;
    terminal.errorToTerminal = true;
    const CliRun run = encode(std::to_string((sizes->front() + sizes->back()) / 2), "clip.raw", terminal);
    ASSERT_EQ(run.exitStatus, 0) << run.err;
    // With a budget between the two ends, the search first tries a sample of the clip and only
    // then encodes all of it; each pass has to name its lossy level.
    EXPECT_NE(run.err.find("pass 1, a sample at --lossy"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("pass 2, the whole clip at --lossy"), std::string::npos) << run.err;
}

}  // namespace
