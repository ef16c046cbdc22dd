#pragma once

// The live "frames done, frames per second" line on standard error, shown
// only to a person watching a terminal.

#include <chrono>
#include <cstdint>

class Progress {
public:
    explicit Progress(bool visible);
    void frameDone(uint64_t framesDone);
    // Clears the live line so the next message starts on a clean line.
    void close();
    double secondsElapsed() const;

private:
    using Clock = std::chrono::steady_clock;

    bool visible;
    bool lineShown = false;
    Clock::time_point startTime;
    Clock::time_point lastDrawn;
};
