// Delays from rates and timestamps: the rounding carried from frame to
// frame, frames picked by tick under a rate, frames never shown left out.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "FrameTiming.h"

namespace {

// A frame's delay, or kLeftOut when the timing leaves it out.
constexpr int32_t kLeftOut = -100;

// One row of the table below: the frames' times and the delay expected for each, in order. A rate
// left empty builds the FrameTiming without one.
struct TimingCase {
    const char* name;
    std::optional<double> rate;
    // Start times in microseconds, each frame ending where the next starts;
    // `untimed` frames have none.
    std::vector<int64_t> starts;
    // End of the last frame, which has no following start to end it.
    int64_t lastEnd = 0;
    bool untimed = false;
    std::vector<int32_t> delays;
};

// Adding 0.5 before the cast rounds to the nearest microsecond: at 30 fps frame 1 starts at 33333
// and frame 2 at 66667, not 66666.
std::vector<int64_t> evenStarts(int count, double fps, int64_t offset = 0) {
    std::vector<int64_t> starts;
    for (int i = 0; i < count; ++i) starts.push_back(offset + static_cast<int64_t>(i * 1e6 / fps + 0.5));
    return starts;
}

std::vector<int32_t> repeated(std::vector<int32_t> pattern, int times) {
    std::vector<int32_t> all;
    for (int i = 0; i < times; ++i) all.insert(all.end(), pattern.begin(), pattern.end());
    return all;
}

// Delays are in hundredths of a second, and those of timed frames add up to the clip's length.
// From 1400000 to 1800000 is 0.4 s, and 6 + 7 + 7 + 6 + 7 + 7 = 40. A delay of -1 is a value the
// timing returns, unlike kLeftOut.
const TimingCase kCases[] = {
    {"thirty_fps_sixty_frames", {}, evenStarts(60, 30), 2000000, false, repeated({3, 3, 4}, 20)},
    {"fifteen_fps_from_a_late_start", {}, evenStarts(6, 15, 1400000), 1800000, false, {6, 7, 7, 6, 7, 7}},
    {"twenty_five_fps", {}, evenStarts(4, 25), 160000, false, {4, 4, 4, 4}},
    {"variable_rate_keeps_its_rhythm", {}, {0, 100000, 150000, 450000, 460000}, 500000, false, {10, 5, 30, 1, 4}},
    {"frame_under_a_hundredth_left_out", {}, {0, 2000, 10000, 11000, 30000}, 40000, false, {kLeftOut, 1, kLeftOut, 2, 1}},
    {"untimed_frames_at_fifteen", 15.0, {0, 0, 0, 0, 0, 0}, 0, true, {6, 7, 7, 6, 7, 7}},
    {"untimed_frames_at_eight", 8.0, {0, 0, 0, 0}, 0, true, {12, 13, 12, 13}},
    {"untimed_frames_without_a_rate", {}, {0, 0}, 0, true, {-1, -1}},
    {"thirty_fps_resampled_to_fifteen", 15.0, evenStarts(6, 30), 200000, false,
     {6, kLeftOut, 7, kLeftOut, 7, kLeftOut}},
    // Matroska keeps milliseconds: 33, 67, 100 ... are 30 fps still.
    {"millisecond_times_at_their_own_rate", 30.0, {0, 33000, 67000, 100000, 133000, 167000}, 200000, false,
     {3, 3, 4, 3, 3, 4}},
    {"ten_fps_resampled_to_thirty_merges_ticks", 30.0, evenStarts(3, 10), 300000, false, {10, 10, 10}},
    {"resampling_shows_the_frame_shown_at_each_tick", 10.0, {0, 40000, 160000, 260000}, 300000, false,
     {10, 10, 10, kLeftOut}},
    {"resampling_leaves_out_frames_between_ticks", 10.0, {0, 20000, 50000, 120000}, 200000, false,
     {10, kLeftOut, 10, kLeftOut}},
};

class FrameTimingCase : public ::testing::TestWithParam<TimingCase> {};

TEST_P(FrameTimingCase, GivesTheDelays) {
    const TimingCase& test = GetParam();
    // One object serves the whole case, since what rounding left over from one frame changes the
    // next delay.
    FrameTiming timing(test.rate);
    std::vector<int32_t> delays;
    for (size_t i = 0; i < test.starts.size(); ++i) {
        std::optional<FrameTime> time;
        // Each frame ends at the next one's start, the last at lastEnd. Untimed frames pass an
        // empty time, so their starts only set how many frames there are.
        if (!test.untimed) time = FrameTime{test.starts[i], i + 1 < test.starts.size() ? test.starts[i + 1] : test.lastEnd};
        delays.push_back(timing.delayOf(time).value_or(kLeftOut));
    }
    EXPECT_EQ(delays, test.delays) << test.name;
}

// The case name becomes part of the test name, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(EveryCase, FrameTimingCase, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TimingCase>& info) { return std::string(info.param.name); });

}  // namespace
