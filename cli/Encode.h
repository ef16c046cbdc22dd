#pragma once

// The encode loop: frames from a source go through one Flickerloom encoder,
// and the GIF bytes go to the output as soon as each frame is written.

#include <cstdint>
#include <optional>
#include <string>

#include "FrameSource.h"
#include "quantizer/Dither.h"

class Flickerloom;
class Output;
class Progress;

// Each field maps onto one of the encoder's setters; an empty field leaves
// the encoder's own default.
struct EncodeSettings {
    std::optional<int32_t> delayMs;
    std::optional<float> framesPerSecond;
    // Empty: no looping block at all.
    std::optional<int32_t> repeat = 0;
    int32_t quality = 10;
    // Lloyd steps refining each palette, 0..16; 0 is the exact mode.
    int32_t refine = 0;
    // 0xRRGGBB.
    std::optional<uint32_t> transparent;
    std::optional<int32_t> dispose;
    // Flickerloom::setDither.
    DitherSettings dither;
    // The optimising mode and its parts: Flickerloom::setOptimize, setLossy
    // (0..200) and setAlpha.
    bool optimize = false;
    int32_t lossy = 0;
    bool alpha = false;
};

// Sets each of `settings` on the encoder.
void applySettings(Flickerloom& encoder, const EncodeSettings& settings);

struct EncodeSummary {
    uint64_t frames = 0;
    uint64_t bytes = 0;
    FrameSize size;
    // With a transparent colour: the first frame that has no pixel of it,
    // where the palette entry nearest to the colour is transparent instead,
    // named as in messages; empty when every frame has the colour.
    std::string firstFrameWithoutTransparent;
};

// False, with `error` naming the frame and the reason, when a frame cannot
// be read or encoded or the output cannot be written. `threads` 1 runs every
// step on this thread through addFrame; more quantise that many frames at
// once (FramePipeline.h), with the same bytes.
bool encode(FrameSource& source, const EncodeSettings& settings, unsigned threads, Output& output,
            Progress& progress, EncodeSummary& summary, std::string& error);
