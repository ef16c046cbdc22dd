#pragma once

// The live progress line on standard error, shown only to a person watching
// a terminal: frames done, out of how many where that is known, the
// encoding speed and the time left.

#include <chrono>
#include <cstdint>
#include <optional>

class Progress {
public:
    explicit Progress(bool visible);
    // The frames expected in all, where the source knows beforehand.
    void setTotal(std::optional<uint64_t> frames) { total = frames; }
    void frameDone(uint64_t framesDone);
    // Clears the live line so the next message starts on a clean line.
    void close();
    double secondsElapsed() const;

private:
    using Clock = std::chrono::steady_clock;

    bool visible;
    bool lineShown = false;
    std::optional<uint64_t> total;
    Clock::time_point startTime;
    Clock::time_point lastDrawn;
};
