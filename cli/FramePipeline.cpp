#include "FramePipeline.h"

#include <system_error>

namespace {

// Frames in flight beyond one per worker, so that a worker finishing early
// finds the next frame read while the oldest is still being written.
constexpr unsigned kSpareFrames = 2;

}  // namespace

unsigned defaultThreadCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

FramePipeline::FramePipeline(const FrameSource& source, unsigned workerCount, int32_t quality, int32_t refineSteps)
    : source(source), quality(quality), refineSteps(refineSteps), slots(workerCount + kSpareFrames) {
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

FramePipeline::Slot& FramePipeline::waitForOldest() {
    Slot& slot = slots[released % slots.size()];
    std::unique_lock<std::mutex> lock(mutex);
    // Untaken only when no worker could be started: do it here.
    if (taken == released) {
        ++taken;
        lock.unlock();
        process(slot);
        return slot;
    }
    frameDone.wait(lock, [&slot] { return slot.done; });
    return slot;
}

void FramePipeline::release() {
    const std::lock_guard<std::mutex> lock(mutex);
    ++released;
}

void FramePipeline::work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        frameSubmitted.wait(lock, [this] { return stopping || taken < submitted; });
        if (stopping) return;
        Slot& slot = slots[taken++ % slots.size()];
        lock.unlock();
        process(slot);
        lock.lock();
        slot.done = true;
        frameDone.notify_one();
    }
}

void FramePipeline::process(Slot& slot) const {
    Frame& frame = slot.frame;
    slot.loaded = source.load(frame, slot.loadError);
    if (!slot.loaded) return;
    const auto pixelCount = static_cast<uint32_t>(frame.size.pixelCount());
    // A frame of another size than the first is refused before it is
    // written, so each frame's size is the screen's: its image data can be
    // coded here too. Should coding fail, the encoder codes it.
    if (slot.quantized.quantize(frame.pixels.data(), pixelCount, quality, refineSteps)) {
        slot.quantized.encodeImageData(static_cast<int32_t>(frame.size.width), static_cast<int32_t>(frame.size.height));
    }
}
