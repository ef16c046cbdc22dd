#include "FrameTiming.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace {

// The longest delay a GIF can hold, in hundredths.
constexpr int64_t kMaxDelay = 65535;
constexpr double kMicrosecondsPerSecond = 1e6;
constexpr int64_t kMicrosecondsPerHundredth = 10000;
constexpr int64_t kTimestampSlack = 1000;
// A rate typed in decimal (29.97) is not exact in binary; a tick meant to
// land on a hundredth must not fall just short of it.
constexpr double kTickSlack = 1e-6;

int64_t floorDivide(int64_t value, int64_t divisor) {
    const int64_t quotient = value / divisor;
    return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

}  // namespace

int64_t FrameTiming::hundredthsAtTick(int64_t tick) const {
    return static_cast<int64_t>(std::floor(static_cast<double>(tick) * 100.0 / *rate + kTickSlack));
}

int32_t FrameTiming::delayUntil(int64_t hundredths) {
    const int64_t delay = std::min(std::max<int64_t>(hundredths - hundredthsShown, 0), kMaxDelay);
    hundredthsShown += delay;
    return static_cast<int32_t>(delay);
}

std::optional<int32_t> FrameTiming::delayOf(const std::optional<FrameTime>& time) {
    if (!time) {
        if (!rate) return -1;
        return delayUntil(hundredthsAtTick(++ticksShown));
    }
    if (!origin) origin = time->start;
    const int64_t end = time->end - *origin;
    if (!rate) {
        const int64_t until = floorDivide(end, kMicrosecondsPerHundredth);
        if (until <= hundredthsShown) return std::nullopt;
        return delayUntil(until);
    }
    // Each tick shows the frame the source shows at that moment: this one
    // up to the first tick at or after its end. Files keep times rounded,
    // Matroska and WebM to the millisecond: a frame that starts just after
    // a tick counts as shown at it.
    const double endTick = static_cast<double>(end - kTimestampSlack) * *rate / kMicrosecondsPerSecond;
    const auto lastTick = static_cast<int64_t>(std::ceil(endTick));
    if (lastTick <= ticksShown) return std::nullopt;
    ticksShown = lastTick;
    const int32_t delay = delayUntil(hundredthsAtTick(lastTick));
    if (delay == 0) return std::nullopt;
    return delay;
}

namespace {

class TimedFrameSource : public FrameSource {
public:
    TimedFrameSource(std::unique_ptr<FrameSource> source, std::optional<double> rate)
        : source(std::move(source)), rate(rate), timing(rate) {}

    FrameStatus claim(Frame& frame, std::string& error) override {
        for (;;) {
            const FrameStatus status = source->claim(frame, error);
            if (status != FrameStatus::Ready) return status;
            const std::optional<int32_t> delay = timing.delayOf(frame.time);
            if (delay) {
                frame.delay = *delay;
                return FrameStatus::Ready;
            }
        }
    }

    bool load(Frame& frame, std::string& error) const override { return source->load(frame, error); }

    std::optional<uint64_t> frameCount() const override {
        const std::optional<double> seconds = source->duration();
        if (rate && seconds) return static_cast<uint64_t>(std::llround(*seconds * *rate));
        return source->frameCount();
    }

    std::optional<double> duration() const override { return source->duration(); }

private:
    std::unique_ptr<FrameSource> source;
    std::optional<double> rate;
    FrameTiming timing;
};

}  // namespace

std::unique_ptr<FrameSource> makeTimedFrameSource(std::unique_ptr<FrameSource> source, std::optional<double> rate,
                                                  bool fixedDelay) {
    if (fixedDelay && !rate) return source;
    return std::make_unique<TimedFrameSource>(std::move(source), rate);
}

std::unique_ptr<FrameSource> makeTimedFrameSource(std::unique_ptr<FrameSource> source, const EncodeSettings& settings) {
    std::optional<double> rate;
    if (settings.framesPerSecond) rate = *settings.framesPerSecond;
    return makeTimedFrameSource(std::move(source), rate, settings.delayMs.has_value());
}
