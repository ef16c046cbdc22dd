#pragma once

// What a decoder shows: the frames of a GIF decoded by giflib, laid over one
// another with their offsets, transparency and disposal by this code of the
// tests' own, as browsers do (disposal 2 clears to transparent).

#include <cstdint>
#include <vector>

#include "GifDecode.h"

// A shown pixel: 0x00RRGGBB, or this when transparent.
constexpr uint32_t kShownTransparent = 0xFF000000u;

struct ShownFrame {
    int delay = 0;  // hundredths of a second
    std::vector<uint32_t> pixels;
};

std::vector<ShownFrame> compositeGif(const DecodedGif& gif);

// The screen shown at the start of each of `count` source frames that last
// `delay` hundredths each; empty when the GIF ends too soon.
std::vector<std::vector<uint32_t>> screensAtFrameStarts(const std::vector<ShownFrame>& shown, size_t count,
                                                        int delay);

// Sum of the frames' delays.
long long totalDelay(const std::vector<ShownFrame>& shown);
