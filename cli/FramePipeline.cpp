#include "FramePipeline.h"

#include <system_error>

namespace {

// Frames in flight per worker. Frames take from half to twice the usual
// time, and a slot is free again only once its frame and every one before
// it are written: with fewer, workers that finish early wait on the slowest
// frame. A waiting frame holds only its indices and image data (a few
// hundred kilobytes), so this is cheap.
constexpr unsigned kFramesPerWorker = 3;
// Beyond those, so that a worker finishing early finds the next frame
// claimed while the oldest is still being written.
constexpr unsigned kSpareFrames = 2;
// Claimed frames waiting for a worker: enough for the workers that finish
// while the caller is busy writing a frame.
constexpr uint64_t kFramesAhead = 4;

}  // namespace

unsigned defaultThreadCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

FramePipeline::FramePipeline(const FrameSource& source, unsigned workerCount, int32_t quality, int32_t refineSteps,
                             std::optional<uint32_t> colourSought)
    : source(source), quality(quality), refineSteps(refineSteps), colourSought(colourSought),
      slots(workerCount * kFramesPerWorker + kSpareFrames) {
    workers.reserve(workerCount);
    for (unsigned i = 0; i < workerCount; ++i) {
        try {
            workers.emplace_back(&FramePipeline::work, this);
        } catch (const std::system_error&) {
            break;
        }
    }
}

FramePipeline::~FramePipeline() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    frameSubmitted.notify_all();
    for (std::thread& worker : workers) worker.join();
}

void FramePipeline::submit() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        slots[submitted % slots.size()].done = false;
        ++submitted;
    }
    frameSubmitted.notify_one();
}

void FramePipeline::noMoreFrames() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        exhausted = true;
    }
    frameSubmitted.notify_all();
}

bool FramePipeline::frameWanted() const {
    return submitted - released < slots.size() && submitted - taken < kFramesAhead;
}

bool FramePipeline::wantsFrame() {
    const std::lock_guard<std::mutex> lock(mutex);
    return frameWanted();
}

FramePipeline::Slot* FramePipeline::waitForOldest(bool orFrameWanted) {
    Slot& slot = slots[released % slots.size()];
    std::unique_lock<std::mutex> lock(mutex);
    // No worker could be started: do it here.
    if (workers.empty()) {
        ++taken;
        lock.unlock();
        process(slot, callerMemory);
        return &slot;
    }
    frameDone.wait(lock, [&] { return slot.done || (orFrameWanted && frameWanted()); });
    return slot.done ? &slot : nullptr;
}

void FramePipeline::release() {
    const std::lock_guard<std::mutex> lock(mutex);
    ++released;
}

void FramePipeline::work() {
    WorkerMemory memory;
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        frameSubmitted.wait(lock, [this] { return stopping || exhausted || taken < submitted; });
        // A worker with nothing left to do ends now: freeing its memory and
        // its thread then overlaps the last frames instead of following them.
        if (stopping || taken == submitted) return;
        Slot& slot = slots[taken++ % slots.size()];
        // The caller may be waiting to claim the next frame.
        if (submitted - taken < kFramesAhead) frameDone.notify_one();
        lock.unlock();
        process(slot, memory);
        lock.lock();
        slot.done = true;
        frameDone.notify_one();
    }
}

void FramePipeline::process(Slot& slot, WorkerMemory& memory) const {
    Frame& frame = slot.frame;
    // A frame claimed without its pixels gets them from load(): into this
    // worker's buffer, which goes back to the worker afterwards.
    const bool ownBuffer = frame.pixels.empty();
    if (ownBuffer) std::swap(frame.pixels, memory.pixels);
    slot.loaded = source.load(frame, slot.loadError);
    const auto pixelCount = static_cast<uint32_t>(frame.size.pixelCount());
    slot.holdsColourSought = !slot.loaded || !colourSought || frameHoldsColour(frame, *colourSought);
    const bool quantized =
        slot.loaded && slot.quantized.quantize(frame.bytes(), pixelCount, quality, refineSteps, memory.scratch);
    // Only the indices wait for the frame's turn to be written: the worker
    // takes its buffer back, and pixels that came with the claim are freed,
    // so memory holds the pixels of the frames being quantised, not of
    // every frame in the ring.
    if (ownBuffer) std::swap(frame.pixels, memory.pixels);
    frame.releasePixels();
    // A frame of another size than the first is refused before it is
    // written, so each frame's size is the screen's: its image data can be
    // coded here too. Should coding fail, the encoder codes it.
    if (quantized) {
        slot.quantized.encodeImageData(static_cast<int32_t>(frame.size.width), static_cast<int32_t>(frame.size.height),
                                       memory.scratch);
    }
}
