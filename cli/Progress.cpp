/*
 * Redraws a single status line on standard error as frames finish, and wipes it when asked.
 * frameDone() takes a running count rather than a step, so calls dropped by the redraw interval
 * lose nothing. It shares lineShown with close(), which does nothing unless a line is up, and
 * after which the next frameDone() draws at once.
 */
#include "Progress.h"

#include <cmath>
#include <cstdio>
#include <string>

namespace {

// Often enough to look alive, rarely enough to cost nothing.
constexpr std::chrono::milliseconds kRedrawInterval{100};

// "42 s", "3:07", "1:02:03".
std::string describeDuration(double seconds) {
    // Rounding up comes before the choice of form, so 59.2 seconds becomes 60 and prints as
    // "1:00", never "60 s".
    const auto whole = static_cast<long long>(std::ceil(seconds));
    char text[32];
    if (whole < 60) {
        std::snprintf(text, sizeof text, "%lld s", whole);
    } else if (whole < 3600) {
        std::snprintf(text, sizeof text, "%lld:%02lld", whole / 60, whole % 60);
    } else {
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", whole / 3600, whole / 60 % 60, whole % 60);
    }
    return text;
}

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
    // The average since construction, not the current rate: 50 of 200 frames after 10 seconds give
    // 5 frames/s and "30 s left".
    const double speed = seconds > 0 ? framesDone / seconds : 0.0;
    const auto done = static_cast<unsigned long long>(framesDone);
    // A total from a video's duration is an estimate; past it, only the count is shown.
    if (total && *total >= framesDone) {
        const std::string left = speed > 0 ? ", " + describeDuration((*total - framesDone) / speed) + " left" : "";
        std::fprintf(stderr, "\rflickerloom: %llu of %llu frames (%.0f%%), %.1f frames/s%s\033[K", done,
                     static_cast<unsigned long long>(*total), *total > 0 ? 100.0 * framesDone / *total : 100.0,
                     speed, left.c_str());
    } else {
        std::fprintf(stderr, "\rflickerloom: %llu %s, %.1f frames/s\033[K", done, framesDone == 1 ? "frame" : "frames",
                     speed);
    }
    std::fflush(stderr);
}

void Progress::close() {
    if (!lineShown) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    lineShown = false;
}
