// The --max-size search on a raw clip (W x H x 4 bytes a frame, as the
// command reads them), each pass's trials and times printed:
//
//   flickerloom_size_budget_bench clip.argb 640x360 FPS THREADS BUDGET...

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "encoder/Flickerloom.h"
#include "encoder/SizeBudget.h"

namespace {

// Serves the clip to encodeWithinSize one frame at a time from the open file, holding no pixels
// itself. The descriptor is borrowed: main opens it, and it has to stay open as long as this
// object is read from.
class RawFile : public SizeBudgetFrames {
public:
    RawFile(int descriptor, uint64_t frameBytes, uint64_t frames)
        : descriptor(descriptor), frameBytes(frameBytes), frames(frames) {}
    uint64_t count() const override { return frames; }
    bool read(uint64_t index, uint8_t* pixels, std::string& error) const override {
        // pread takes its own offset and leaves the file position alone, so frames can be read in
        // any order from a const method, and the earlier lseek to the end does not matter. Frame 2
        // of a 640x360 clip starts at byte 2 * 921600 = 1843200.
        const ssize_t got = pread(descriptor, pixels, frameBytes, static_cast<off_t>(index * frameBytes));
        if (got == static_cast<ssize_t>(frameBytes)) return true;
        error = "short read";
        return false;
    }

private:
    int descriptor;
    uint64_t frameBytes;
    uint64_t frames;
};

}  // namespace

int main(int argc, char** argv) {
    // The program name, clip, size, rate, threads and at least one budget make six entries.
    if (argc < 6) {
        std::fprintf(stderr, "usage: %s clip.argb WxH FPS THREADS BUDGET...\n", argv[0]);
        return 2;
    }
    const int descriptor = open(argv[1], O_RDONLY);
    unsigned width = 0, height = 0;
    if (descriptor < 0 || std::sscanf(argv[2], "%ux%u", &width, &height) != 2) return 2;
    const float fps = std::strtof(argv[3], nullptr);
    const uint64_t frameBytes = uint64_t{width} * height * 4;
    // Whole frames only: at 921600 bytes a frame, a file of 2000000 bytes counts as 2 and the
    // 156800 left over are ignored.
    const uint64_t frames = static_cast<uint64_t>(lseek(descriptor, 0, SEEK_END)) / frameBytes;
    RawFile clip(descriptor, frameBytes, frames);
    // Each budget is a fresh search over the same clip. A budget that cannot be met is printed as
    // NO FIT and the loop goes on, but an error ends the run.
    for (int a = 5; a < argc; ++a) {
        SizeBudgetRequest request;
        request.maxBytes = std::strtoull(argv[a], nullptr, 10);
        request.width = width;
        request.height = height;
        request.threads = static_cast<unsigned>(std::atoi(argv[4]));
        request.configure = [fps](Flickerloom& encoder) {
            encoder.setFrameRate(fps);
            encoder.setRepeat(0);
        };
        SizeBudgetResult result;
        std::string error;
        const auto started = std::chrono::steady_clock::now();
        if (!encodeWithinSize(clip, request, result, error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 1;
        }
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        std::printf("budget %llu: %s lossy %d, %llu bytes (%.1f%%), %.2f dB, %.2f s\n",
                    static_cast<unsigned long long>(request.maxBytes), result.fits ? "fits" : "NO FIT",
                    result.rung.lossy, static_cast<unsigned long long>(result.bytes),
                    100.0 * static_cast<double>(result.bytes) / static_cast<double>(request.maxBytes), result.psnr,
                    seconds);
        for (const SizeBudgetPass& pass : result.passes) {
            std::printf("  %s of %llu frames, %.2f s:", pass.sample ? "sample" : "pass", static_cast<unsigned long long>(pass.frames),
                        pass.seconds);
            for (const SizeBudgetTrial& trial : pass.trials) {
                // In a full pass, + marks a trial that did not complete. Sample passes carry no
                // mark either way.
                std::printf(" %d=%llu%s", trial.rung.lossy, static_cast<unsigned long long>(trial.bytes),
                            pass.sample ? "" : trial.complete ? "" : "+");
            }
            std::printf("\n");
        }
    }
    return 0;
}
