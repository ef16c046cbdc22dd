#pragma once

// GIF delays from frame rates and timestamps. A GIF counts in hundredths of
// a second, so each frame's delay is the hundredths its end reaches, rounded
// down, less those its start reached: the rounding is carried from frame to
// frame and the animation as a whole keeps its length (30 fps gives 3, 3,
// 4, 3, 3, 4 ... and 60 frames last 2.00 s).

#include <cstdint>
#include <memory>
#include <optional>

#include "Encode.h"
#include "FrameSource.h"

class FrameTiming {
public:
    // `framesPerSecond`: frames are shown on the ticks of this rate; empty:
    // frames keep their own timestamps.
    explicit FrameTiming(std::optional<double> framesPerSecond) : rate(framesPerSecond) {}

    // The delay of the next frame, or empty when the frame is never shown
    // and should be left out. A frame without a time takes one tick of the
    // rate (-1, the encoder's delay, without a rate). A timed frame takes the
    // ticks at which the source shows it, as ffmpeg's fps filter picks
    // frames: none, one or several.
    std::optional<int32_t> delayOf(const std::optional<FrameTime>& time);

private:
    // Hundredths from the first frame's start to tick `tick`, rounded down.
    int64_t hundredthsAtTick(int64_t tick) const;
    int32_t delayUntil(int64_t hundredths);

    std::optional<double> rate;
    std::optional<int64_t> origin;
    // Ticks (with a rate) shown so far.
    int64_t ticksShown = 0;
    int64_t hundredthsShown = 0;
};

// `source` with each frame's delay set by FrameTiming, leaving out frames
// that are never shown. With a fixed delay (`rate` empty, `fixedDelay`) the
// frames pass as they are.
std::unique_ptr<FrameSource> makeTimedFrameSource(std::unique_ptr<FrameSource> source, std::optional<double> rate,
                                                  bool fixedDelay);
// The timing the command gives `settings`: --fps as the rate, --delay as
// the fixed delay.
std::unique_ptr<FrameSource> makeTimedFrameSource(std::unique_ptr<FrameSource> source, const EncodeSettings& settings);
