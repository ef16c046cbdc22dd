#include "OptimizePipeline.h"

#include <system_error>

namespace {

// Frames in flight per worker, as in FramePipeline.
constexpr unsigned kFramesPerWorker = 3;
// A released frame's screen pixels are still read by the analysis of the
// frame after it, and a place is reused only two releases later.
constexpr unsigned kSpareFrames = 3;
constexpr uint64_t kFramesAhead = 4;

}  // namespace

OptimizePipeline::OptimizePipeline(const FrameSource& source, unsigned workerCount, const FrameAnalyzer& analyzer,
                                   std::vector<uint32_t> firstScreen)
    : source(source),
      analyzer(analyzer),
      firstScreen(std::move(firstScreen)),
      slots(workerCount * kFramesPerWorker + kSpareFrames) {
    workers.reserve(workerCount);
    for (unsigned i = 0; i < workerCount; ++i) {
        try {
            workers.emplace_back(&OptimizePipeline::work, this);
        } catch (const std::system_error&) {
            break;
        }
    }
}

OptimizePipeline::~OptimizePipeline() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    frameSubmitted.notify_all();
    frameConverted.notify_all();
    for (std::thread& worker : workers) worker.join();
}

void OptimizePipeline::submit() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        Slot& slot = slots[submitted % slots.size()];
        slot.done = slot.converted = slot.analysed = slot.loaded = false;
        ++submitted;
    }
    frameSubmitted.notify_one();
}

void OptimizePipeline::noMoreFrames() {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        exhausted = true;
    }
    frameSubmitted.notify_all();
}

bool OptimizePipeline::frameWanted() const {
    // One place more than FramePipeline keeps: see kSpareFrames.
    return submitted - released + 1 < slots.size() && submitted - taken < kFramesAhead;
}

bool OptimizePipeline::wantsFrame() {
    const std::lock_guard<std::mutex> lock(mutex);
    return frameWanted();
}

OptimizePipeline::Slot* OptimizePipeline::waitForOldest(bool orFrameWanted) {
    Slot& slot = slots[released % slots.size()];
    std::unique_lock<std::mutex> lock(mutex);
    if (workers.empty()) {
        const uint64_t position = taken++;
        lock.unlock();
        process(position);
        return &slot;
    }
    frameDone.wait(lock, [&] { return slot.done || (orFrameWanted && frameWanted()); });
    return slot.done ? &slot : nullptr;
}

void OptimizePipeline::release() {
    const std::lock_guard<std::mutex> lock(mutex);
    ++released;
}

void OptimizePipeline::work() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
        frameSubmitted.wait(lock, [this] { return stopping || exhausted || taken < submitted; });
        if (stopping || taken == submitted) return;
        const uint64_t position = taken++;
        if (submitted - taken < kFramesAhead) frameDone.notify_one();
        lock.unlock();
        process(position);
        lock.lock();
    }
}

void OptimizePipeline::process(uint64_t position) {
    Slot& slot = slots[position % slots.size()];
    const PlannerSettings& settings = analyzer.settings();
    slot.loaded = source.load(slot.frame, slot.loadError);
    const bool screenSized = slot.loaded && slot.frame.size.width == static_cast<uint32_t>(settings.width) &&
                             slot.frame.size.height == static_cast<uint32_t>(settings.height);
    bool converted = false;
    if (screenSized) {
        try {
            slot.screen.resize(static_cast<size_t>(slot.frame.size.pixelCount()));
            hostToScreenPixels(slot.frame.bytes(), slot.screen.size(), settings, slot.screen.data());
            converted = true;
        } catch (const std::bad_alloc&) {
        }
    }
    slot.frame.releasePixels();

    // The frame before is read, not changed, by this analysis.
    const std::vector<uint32_t>* previous = &firstScreen;
    bool previousConverted = true;
    {
        std::unique_lock<std::mutex> lock(mutex);
        slot.converted = converted;
        frameConverted.notify_all();
        if (position > 0) {
            Slot& before = slots[(position - 1) % slots.size()];
            // Done means converted or not; `converted` is set under the lock.
            frameConverted.wait(lock, [&] { return stopping || before.converted || before.done; });
            previousConverted = before.converted;
            previous = &before.screen;
        }
    }
    bool analysed = false;
    if (converted && previousConverted) {
        try {
            analysed = analyzer.analyse(slot.screen.data(), previous->data(), slot.analysis);
        } catch (const std::bad_alloc&) {
        }
    }
    const std::lock_guard<std::mutex> lock(mutex);
    slot.analysed = analysed;
    slot.done = true;
    frameConverted.notify_all();
    frameDone.notify_all();
}

void SettledFrameCoder::add(SettledFrame&& frame) {
    const auto code = [](const SettledFrame& settled) {
        std::string bytes;
        writeSettledFrame(settled, bytes);
        return bytes;
    };
    try {
        coding.push_back(std::async(std::launch::async, code, std::move(frame)));
    } catch (const std::system_error&) {
        std::promise<std::string> done;
        done.set_value(code(frame));
        coding.push_back(done.get_future());
    }
}

std::string SettledFrameCoder::takeOldest() {
    std::string bytes = coding.front().get();
    coding.pop_front();
    return bytes;
}
