#include "Progress.h"

#include <cstdio>

namespace {

// Often enough to look alive, rarely enough to cost nothing.
constexpr std::chrono::milliseconds kRedrawInterval{100};

}  // namespace

Progress::Progress(bool visible) : visible(visible), startTime(Clock::now()), lastDrawn(startTime) {}

double Progress::secondsElapsed() const {
    return std::chrono::duration<double>(Clock::now() - startTime).count();
}

void Progress::frameDone(uint64_t framesDone) {
    if (!visible) return;
    const Clock::time_point now = Clock::now();
    if (lineShown && now - lastDrawn < kRedrawInterval) return;
    lastDrawn = now;
    lineShown = true;
    const double seconds = secondsElapsed();
    std::fprintf(stderr, "\rflickerloom: %llu %s, %.1f fps\033[K", static_cast<unsigned long long>(framesDone),
                 framesDone == 1 ? "frame" : "frames", seconds > 0 ? framesDone / seconds : 0.0);
    std::fflush(stderr);
}

void Progress::close() {
    if (!lineShown) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    lineShown = false;
}
