#pragma once

// The built-in animation of `flickerloom demo`.

constexpr int kDemoWidth = 480;
constexpr int kDemoHeight = 270;
constexpr int kDemoFrameCount = 60;
// 25 frames a second: the GIF delay counts hundredths, so 40 ms is exact.
constexpr int kDemoDelayMs = 40;
