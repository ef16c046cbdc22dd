// flickerloom: turns videos, PNG sequences, raw video frames and a built-in
// demo into animated GIFs.

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>

#include "CommandLine.h"
#include "Encode.h"
#include "FramePipeline.h"
#include "FrameSource.h"
#include "FrameTiming.h"
#include "MaxSize.h"
#include "Output.h"
#include "Progress.h"

namespace {

constexpr int kExitBadInput = 1;
constexpr int kExitBadUsage = 2;

int failUsage(const std::string& message) {
    std::fprintf(stderr, "flickerloom: %s\nTry 'flickerloom --help'.\n", message.c_str());
    return kExitBadUsage;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "flickerloom: %s\n", message.c_str());
    return kExitBadInput;
}

// Workers allocate each frame's blocks and the writing thread frees many of
// them. Left to itself, glibc gives blocks this big a mapping each at
// first, and many threads mapping and unmapping at once stall one another
// on the process's memory map, with every page of a fresh block faulted in
// again. Served from the heaps instead, freed blocks serve the next frames.
// One thread has no one to stall, and its own blocks are best left to
// glibc, which then keeps a freed frame's memory for the next.
void keepFrameBlocksOnTheHeap() {
    constexpr int kLargestHeapBlock = 32 * 1024 * 1024;
    mallopt(M_MMAP_THRESHOLD, kLargestHeapBlock);
}

// A standard descriptor that is closed at start (`<&-`) would be the next
// one opened: the temporary file could become standard input, read as the
// frames, or standard error, written into the GIF. Each one closed gets the
// null device, opened so that it fails as a closed descriptor does: reads
// from a write-only input, writes to a read-only output.
void holdClosedStandardDescriptors() {
    const int modes[] = {O_WRONLY, O_RDONLY, O_RDONLY};
    for (int descriptor = STDIN_FILENO; descriptor <= STDERR_FILENO; ++descriptor) {
        if (fcntl(descriptor, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free number, which is this one: those below are open.
        if (open("/dev/null", modes[descriptor]) < 0) return;
    }
}

bool readsVideo(const CommandLine& line) {
    return line.command == Command::Encode && !line.rawSize && line.inputs.size() == 1 &&
           readsAsVideo(line.inputs.front());
}

// --max-size reads a regular raw file or PNG files again for each pass;
// anything else is kept in a temporary file.
bool readsAgain(const CommandLine& line) {
    if (line.command == Command::Demo) return false;
    if (!line.rawSize) return !readsVideo(line);
    struct stat status {};
    return line.inputs.front() != "-" && stat(line.inputs.front().c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// Null, with `error` set, when the video cannot be opened.
std::unique_ptr<FrameSource> untimedFrameSourceFor(const CommandLine& line, unsigned threads, std::string& error) {
    if (line.command == Command::Demo) return makeDemoFrameSource();
    if (line.rawSize) return makeRawFrameSource(line.inputs.front(), *line.rawSize, threads <= 1);
    if (readsVideo(line)) return makeVideoFrameSource(line.inputs.front(), line.video, threads <= 1, error);
    return makePngFrameSource(line.inputs);
}

std::unique_ptr<FrameSource> frameSourceFor(const CommandLine& line, unsigned threads, std::string& error) {
    std::unique_ptr<FrameSource> source = untimedFrameSourceFor(line, threads, error);
    if (!source) return nullptr;
    return makeTimedFrameSource(std::move(source), line.settings);
}

int run(int argc, const char* const* argv) {
    holdClosedStandardDescriptors();
    CommandLine line;
    std::string error;
    if (!parseCommandLine(argc, argv, line, error)) return failUsage(error);
    if (line.command == Command::Help) {
        std::fputs(kUsageText, stdout);
        return 0;
    }
    if (line.command == Command::Version) {
        std::printf("flickerloom %s\n", FLICKERLOOM_VERSION);
        return 0;
    }
    if (line.output == "-" && isatty(STDOUT_FILENO)) {
        return failUsage("refusing to write a GIF to a terminal; redirect standard output or use -o FILE");
    }
    if (line.rawSize) {
        const std::string sizeProblem = frameSizeProblem(*line.rawSize);
        if (!sizeProblem.empty()) return fail("--size " + describeSize(*line.rawSize) + " " + sizeProblem);
    }

    if (line.videoOptionsGiven && line.command == Command::Encode && !readsVideo(line)) {
        return failUsage("--width, --height, --start, --duration and --stream are for video input, not PNG files");
    }

    const unsigned threads = line.threads > 0 ? line.threads : defaultThreadCount();
    if (threads > 1) keepFrameBlocksOnTheHeap();
    // A video is opened first, so that one that cannot be read leaves no file behind at all.
    std::unique_ptr<FrameSource> source = frameSourceFor(line, threads, error);
    if (!source) return fail(error);
    Output output;
    if (!output.open(line.output, error)) return fail(error);
    Progress progress(!line.quiet && isatty(STDERR_FILENO));
    progress.setTotal(source->frameCount());
    EncodeSummary summary;
    MaxSizeReport budget;
    const bool encoded =
        line.maxBytes ? encodeWithinBudget(*source, readsAgain(line), line.settings, *line.maxBytes, threads, output,
                                           !line.quiet && isatty(STDERR_FILENO), summary, budget, error)
                      : encode(*source, line.settings, threads, output, progress, summary, error);
    progress.close();
    if (!encoded || !output.commit(error)) return fail(error);
    if (line.maxBytes && !line.quiet) {
        std::fprintf(stderr, "flickerloom: --max-size %s: --refine %d --lossy %d, %.1f%% of the budget, PSNR %.2f dB, "
                     "%d passes over frames %s\n",
                     describeBytes(*line.maxBytes).c_str(), budget.refine, budget.lossy,
                     100.0 * static_cast<double>(budget.bytes) / static_cast<double>(*line.maxBytes), budget.psnr,
                     budget.passes, budget.stored ? "kept in a temporary file" : "read again from the input");
    }

    if (!line.quiet && !summary.firstFrameWithoutTransparent.empty()) {
        std::fprintf(stderr,
                     "flickerloom: warning: --transparent %06x is in no pixel of %s, the first frame without it; "
                     "in such a frame the palette colour nearest to it is transparent instead\n",
                     static_cast<unsigned>(*line.settings.transparent), summary.firstFrameWithoutTransparent.c_str());
    }
    if (!line.quiet) {
        const double seconds = progress.secondsElapsed();
        std::fprintf(stderr, "flickerloom: wrote %s: %llu %s of %s, %s in %.2f s (%.1f frames/s)\n",
                     output.displayName().c_str(), static_cast<unsigned long long>(summary.frames),
                     summary.frames == 1 ? "frame" : "frames",
                     describeSize(summary.size).c_str(), describeBytes(summary.bytes).c_str(), seconds,
                     seconds > 0 ? summary.frames / seconds : 0.0);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // Frame buffers are the only large allocations; running out is reported
    // like any other failure, and unwinding removes the temporary file.
    try {
        return run(argc, argv);
    } catch (const std::bad_alloc&) {
        return fail("out of memory");
    }
}
