// The optimising mode on random short clips and settings: what a decoder
// shows (giflib, then the tests' compositor) must be the source frame at
// every frame's start, transparency exact and colours within the promised
// bound, the clip's duration exact; and frames analysed apart from the
// encoder (addAnalysedFrame) must give addFrame's bytes.

#include <cstdlib>
#include <string>
#include <vector>

#include "Compositor.h"
#include "FuzzSupport.h"
#include "GifDecode.h"
#include "encoder/Flickerloom.h"
#include "encoder/FramePlanner.h"

namespace {

struct Clip {
    uint32_t width = 1;
    uint32_t height = 1;
    std::vector<std::vector<uint8_t>> frames;
};

uint32_t colorOf(const std::vector<uint8_t>& host, size_t p) {
    return static_cast<uint32_t>(host[4 * p + 1] << 16 | host[4 * p + 2] << 8 | host[4 * p + 3]);
}

int32_t absoluteDistance(uint32_t a, uint32_t b) {
    int32_t sum = 0;
    for (int shift = 0; shift <= 16; shift += 8) {
        sum += std::abs(static_cast<int32_t>((a >> shift) & 0xFF) - static_cast<int32_t>((b >> shift) & 0xFF));
    }
    return sum;
}

// Each frame edits the one before: rectangles of one colour, of noise from
// the clip's colours, of low alpha, or nothing at all.
Clip nextClip(FuzzInput& input, const std::vector<uint32_t>& colors) {
    Clip clip;
    clip.width = input.range(1, 24);
    clip.height = input.range(1, 24);
    const uint32_t frameCount = input.range(1, 10);
    std::vector<uint8_t> host(4 * static_cast<size_t>(clip.width) * clip.height);
    const auto put = [&](size_t p, uint32_t color, uint8_t alpha) {
        host[4 * p] = alpha;
        host[4 * p + 1] = static_cast<uint8_t>(color >> 16);
        host[4 * p + 2] = static_cast<uint8_t>(color >> 8);
        host[4 * p + 3] = static_cast<uint8_t>(color);
    };
    for (size_t p = 0; p < host.size() / 4; ++p) put(p, colors[input.byte() % colors.size()], 255);
    for (uint32_t f = 0; f < frameCount; ++f) {
        const uint32_t edits = input.range(0, 3);
        for (uint32_t e = 0; e < edits; ++e) {
            const uint32_t left = input.range(0, clip.width - 1);
            const uint32_t top = input.range(0, clip.height - 1);
            const uint32_t right = input.range(left, clip.width - 1);
            const uint32_t bottom = input.range(top, clip.height - 1);
            const uint8_t kind = input.byte() % 3;
            const uint32_t color = colors[input.byte() % colors.size()];
            for (uint32_t y = top; y <= bottom; ++y) {
                for (uint32_t x = left; x <= right; ++x) {
                    const size_t p = static_cast<size_t>(y) * clip.width + x;
                    if (kind == 0) put(p, color, 255);
                    // Reads one after the other: arguments have no order.
                    if (kind == 1) {
                        const uint32_t noise = colors[input.byte() % colors.size()];
                        put(p, noise, input.byte() | 0x80);
                    }
                    // Transparent with --alpha; its colour must not matter.
                    if (kind == 2) {
                        const uint32_t hidden = input.u32() & 0xFFFFFF;
                        put(p, hidden, input.byte() & 0x7F);
                    }
                }
            }
        }
        clip.frames.push_back(host);
    }
    return clip;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    // Few colours: every palette can hold them exactly. Many: trained ones.
    const bool fewColors = (input.byte() & 3) != 0;
    std::vector<uint32_t> colors(fewColors ? input.range(1, 40) : 300);
    for (uint32_t& color : colors) color = input.u32() & 0xFFFFFF;
    const bool alpha = input.byte() & 1;
    const bool keyed = (input.byte() & 3) == 0;
    const uint32_t key = colors[0];
    const int32_t lossy = (input.byte() & 3) == 0 ? static_cast<int32_t>(input.range(1, 60)) : 0;
    const int32_t refine = static_cast<int32_t>(input.range(0, 2));
    const int32_t quality = static_cast<int32_t>(input.range(1, 20));
    const int32_t delayMs = 10 * static_cast<int32_t>(input.byte() & 1 ? input.range(1, 50) : input.range(1, 40000));
    const Clip clip = nextClip(input, colors);

    const auto configure = [&](Flickerloom& encoder) {
        encoder.setOptimize(true);
        encoder.setAlpha(alpha);
        if (keyed) encoder.setTransparent(0xFF000000u | key);
        encoder.setLossy(lossy);
        encoder.setRefine(refine);
        encoder.setQuality(quality);
        encoder.setDelay(delayMs);
        encoder.setRepeat(0);
        encoder.start();
    };
    Flickerloom encoder;
    configure(encoder);
    for (const std::vector<uint8_t>& frame : clip.frames) {
        expectTrue(encoder.addFrame(frame.data(), clip.width * clip.height, clip.width, clip.height), "addFrame");
    }
    encoder.finish();
    const std::string bytes = encoder.getStream()->str();
    recordOutput(bytes);

    // The same frames analysed apart from the encoder, then written in order.
    Flickerloom apart;
    configure(apart);
    expectTrue(apart.addFrame(clip.frames[0].data(), clip.width * clip.height, clip.width, clip.height),
               "first frame apart");
    const FrameAnalyzer* analyzer = apart.frameAnalyzer();
    expectTrue(analyzer != nullptr, "an analyser after the first frame");
    std::vector<uint32_t> previous(static_cast<size_t>(clip.width) * clip.height);
    std::vector<uint32_t> current(previous.size());
    hostToScreenPixels(clip.frames[0].data(), previous.size(), analyzer->settings(), previous.data());
    for (size_t f = 1; f < clip.frames.size(); ++f) {
        hostToScreenPixels(clip.frames[f].data(), current.size(), analyzer->settings(), current.data());
        FrameAnalysis analysis;
        expectTrue(analyzer->analyse(current.data(), previous.data(), analysis), "analyse");
        expectTrue(apart.addAnalysedFrame(current.data(), analysis, clip.width, clip.height), "addAnalysedFrame");
        previous.swap(current);
    }
    apart.finish();
    expectTrue(apart.getStream()->str() == bytes, "frames analysed apart give addFrame's bytes");

    const DecodedGif gif = decodeGif(bytes);
    expectTrue(gif.ok, "giflib decodes the GIF: " + gif.error);
    const std::vector<ShownFrame> shown = compositeGif(gif);
    const int delay = delayMs / 10;
    expectEqual(totalDelay(shown), static_cast<int64_t>(delay) * static_cast<int64_t>(clip.frames.size()),
                "the clip's duration");
    const std::vector<std::vector<uint32_t>> screens = screensAtFrameStarts(shown, clip.frames.size(), delay);
    expectEqual(static_cast<int64_t>(screens.size()), static_cast<int64_t>(clip.frames.size()), "frames shown");
    // Lossy coding may move a written pixel by its bound, and a kept one may
    // be off by the keep tolerance (squared, so 3 x its root summed) on top.
    const int32_t bound = fewColors ? lossy + 3 * ((lossy + 5) / 10) : 3 * 255;
    for (size_t f = 0; f < clip.frames.size(); ++f) {
        const std::vector<uint8_t>& host = clip.frames[f];
        for (size_t p = 0; p < screens[f].size(); ++p) {
            const uint32_t color = colorOf(host, p);
            const bool transparent = (alpha && host[4 * p] < 128) || (keyed && color == key);
            const std::string where = "frame " + std::to_string(f) + " pixel " + std::to_string(p);
            if (transparent) {
                expectEqual(screens[f][p], kShownTransparent, where + " is transparent");
            } else {
                expectTrue(screens[f][p] != kShownTransparent, where + " is opaque");
                expectTrue(absoluteDistance(screens[f][p], color) <= bound,
                           where + ": error " + std::to_string(absoluteDistance(screens[f][p], color)) +
                               ", bound " + std::to_string(bound));
            }
        }
    }
    return 0;
}
