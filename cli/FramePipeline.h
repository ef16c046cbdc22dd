#pragma once

// Reads (FrameSource::load), quantises and LZW-codes frames on worker
// threads while the caller claims the next frames and writes the finished
// ones, oldest first, through the one encoder (addQuantizedFrame). Frames
// are independent until they are written, so the bytes are those of
// addFrame on one thread.
//
// Frames go through a FrameRing (FrameRing.h), which keeps memory flat
// however long the clip. Throws nothing; a frame that cannot be read comes
// back with its error, one that cannot be quantised comes back empty.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "FrameRing.h"
#include "FrameSource.h"
#include "encoder/QuantizedFrame.h"

// One worker per core; 1 when the count is unknown.
unsigned defaultThreadCount();

struct QuantizedSlot {
    Frame frame;
    bool loaded = false;
    // Why the frame could not be read, when it could not.
    std::string loadError;
    // Whether the frame has a pixel of the colour sought, if one is.
    bool holdsColourSought = true;
    // Empty when quantising failed for want of memory.
    QuantizedFrame quantized;
    bool done = false;
    void restart() { done = false; }
};

// What a worker keeps from frame to frame, so that the biggest blocks a
// frame needs are allocated once per worker, not once a frame.
struct QuantizeMemory {
    QuantizedFrame::Scratch scratch;
    std::vector<uint8_t> pixels;
};

// A frame's pixels, which a stream brings when the frame is claimed, are
// only held from then until the frame is quantised.
class FramePipeline : public FrameRing<QuantizedSlot, QuantizeMemory> {
public:
    // Starts up to `workers` threads (fewer if the system gives fewer; the
    // caller's thread then does the work) loading frames from `source` and
    // quantising them at `quality` with `refineSteps` (QuantizedFrame.h),
    // and looking in each for a pixel of `colourSought` (0xRRGGBB), if given,
    // mapping their pixels with `dither`.
    FramePipeline(const FrameSource& source, unsigned workers, int32_t quality, int32_t refineSteps,
                  std::optional<uint32_t> colourSought, const DitherSettings& dither = DitherSettings{});
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;
    ~FramePipeline() { stopWorkers(); }

private:
    void process(Slot& slot, QuantizeMemory& memory) const;

    const FrameSource& source;
    const int32_t quality;
    const int32_t refineSteps;
    const std::optional<uint32_t> colourSought;
    const DitherSettings dither;
};
