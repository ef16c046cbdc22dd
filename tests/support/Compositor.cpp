/*
 * Replays decoded frames onto a canvas the size of the GIF screen and keeps a full copy of it for
 * each frame, so results can be compared as whole screens. The copies and their delays then form a
 * timeline that can be sampled at a fixed step or summed. Delays stay in hundredths of a second
 * throughout.
 */
#include "Compositor.h"

#include <algorithm>

std::vector<ShownFrame> compositeGif(const DecodedGif& gif) {
    std::vector<ShownFrame> shown;
    std::vector<uint32_t> canvas(static_cast<size_t>(gif.screenWidth) * gif.screenHeight, kShownTransparent);
    for (const DecodedFrame& frame : gif.frames) {
        // Taken before any pixel is drawn, because disposal 3 puts this state back for the next
        // frame.
        const std::vector<uint32_t> before = canvas;
        for (int y = 0; y < frame.height; ++y) {
            for (int x = 0; x < frame.width; ++x) {
                const int sx = frame.left + x;
                const int sy = frame.top + y;
                if (sx >= gif.screenWidth || sy >= gif.screenHeight) continue;
                const int index = frame.indices[static_cast<size_t>(y) * frame.width + x];
                if (index == frame.transparentIndex) continue;
                // Entries take three bytes, so index 5 reads bytes 15 to 17; an index past the
                // palette's end gives black.
                const size_t at = 3 * static_cast<size_t>(index);
                const uint32_t color = at + 2 < frame.palette.size()
                                           ? static_cast<uint32_t>(frame.palette[at] << 16 |
                                                                   frame.palette[at + 1] << 8 | frame.palette[at + 2])
                                           : 0;
                canvas[static_cast<size_t>(sy) * gif.screenWidth + sx] = color;
            }
        }
        // Stored before disposal, which changes only what the next frame is drawn over.
        shown.push_back(ShownFrame{frame.delay, canvas});
        if (frame.disposal == 2) {
            for (int y = frame.top; y < std::min(frame.top + frame.height, gif.screenHeight); ++y) {
                for (int x = frame.left; x < std::min(frame.left + frame.width, gif.screenWidth); ++x) {
                    canvas[static_cast<size_t>(y) * gif.screenWidth + x] = kShownTransparent;
                }
            }
        } else if (frame.disposal == 3) {
            canvas = before;
        }
    }
    return shown;
}

std::vector<std::vector<uint32_t>> screensAtFrameStarts(const std::vector<ShownFrame>& shown, size_t count,
                                                        int delay) {
    std::vector<std::vector<uint32_t>> screens;
    if (shown.empty()) return screens;
    // Frame k is shown from `start` for its delay.
    long long start = 0;
    size_t k = 0;
    // With delays 10 and 20 and a step of 10, times 0, 10 and 20 give frames 0, 1 and 1. A fourth
    // sample at 30 meets the end of the last frame, and the whole result is dropped.
    for (size_t i = 0; i < count; ++i) {
        const long long time = static_cast<long long>(i) * delay;
        while (k + 1 < shown.size() && start + shown[k].delay <= time) start += shown[k++].delay;
        if (start + shown[k].delay <= time) return {};
        screens.push_back(shown[k].pixels);
    }
    return screens;
}

long long totalDelay(const std::vector<ShownFrame>& shown) {
    long long sum = 0;
    for (const ShownFrame& frame : shown) sum += frame.delay;
    return sum;
}
