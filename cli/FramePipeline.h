#pragma once

// Reads (FrameSource::load), quantises and LZW-codes frames on worker
// threads while the caller claims the next frames and writes the finished
// ones, oldest first, through the one encoder (addQuantizedFrame). Frames
// are independent until they are written, so the bytes are those of
// addFrame on one thread.
//
// The caller is one thread: while wantsFrame(), it claims into nextFrame()
// and submit()s it (or says noMoreFrames()); then it takes the oldest with
// waitForOldest() and release()s it. A fixed ring of a few frames per
// worker holds every frame in flight, and only a few of them wait to be
// read, so memory stays flat however long the clip. Throws nothing; a frame
// that cannot be read comes back with its error, one that cannot be
// quantised comes back empty.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "FrameSource.h"
#include "encoder/QuantizedFrame.h"

// One worker per core; 1 when the count is unknown.
unsigned defaultThreadCount();

class FramePipeline {
public:
    struct Slot {
        Frame frame;
        bool loaded = false;
        // Why the frame could not be read, when it could not.
        std::string loadError;
        // Whether the frame has a pixel of the colour sought, if one is.
        bool holdsColourSought = true;
        // Empty when quantising failed for want of memory.
        QuantizedFrame quantized;
        bool done = false;
    };

    // Starts up to `workers` threads (fewer if the system gives fewer; the
    // caller's thread then does the work) loading frames from `source` and
    // quantising them at `quality` with `refineSteps` (QuantizedFrame.h),
    // and looking in each for a pixel of `colourSought` (0xRRGGBB), if given.
    FramePipeline(const FrameSource& source, unsigned workers, int32_t quality, int32_t refineSteps,
                  std::optional<uint32_t> colourSought);
    // Stops the workers after their current frame; unwritten frames are dropped.
    ~FramePipeline();
    FramePipeline(const FramePipeline&) = delete;
    FramePipeline& operator=(const FramePipeline&) = delete;

    // Room for another frame: a free place in the ring, and few claimed
    // frames left for the workers to take. A frame's pixels, which a stream
    // brings when the frame is claimed, are only held from then until the
    // frame is quantised.
    bool wantsFrame();
    bool empty() const { return submitted == released; }

    // Where the next frame is read to; only while wantsFrame().
    Frame& nextFrame() { return slots[submitted % slots.size()].frame; }
    // Hands nextFrame() to the workers.
    void submit();
    // No frame comes after those submitted.
    void noMoreFrames();
    // The oldest submitted frame once quantised; only while not empty. With
    // `orFrameWanted`, null as soon as wantsFrame() holds instead, so that
    // the caller claims more frames before it waits again.
    Slot* waitForOldest(bool orFrameWanted);
    // Frees the oldest frame's place in the ring.
    void release();

private:
    // What a worker keeps from frame to frame, so that the biggest blocks a
    // frame needs are allocated once per worker, not once a frame.
    struct WorkerMemory {
        QuantizedFrame::Scratch scratch;
        std::vector<uint8_t> pixels;
    };

    // Under `mutex`.
    bool frameWanted() const;
    void work();
    void process(Slot& slot, WorkerMemory& memory) const;

    const FrameSource& source;
    const int32_t quality;
    const int32_t refineSteps;
    const std::optional<uint32_t> colourSought;
    std::vector<Slot> slots;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable frameSubmitted;
    std::condition_variable frameDone;
    // Counts of frames, in order: submitted >= taken >= released. Guarded
    // by `mutex` where workers see them.
    uint64_t submitted = 0;
    uint64_t taken = 0;
    uint64_t released = 0;
    bool exhausted = false;
    bool stopping = false;
    // For the frames that this thread quantises when no worker could start.
    WorkerMemory callerMemory;
};
