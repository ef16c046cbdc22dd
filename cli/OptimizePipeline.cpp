#include "OptimizePipeline.h"

#include <system_error>

// A released frame's screen pixels are still read by the analysis of the
// frame after it, so a place is reused only two releases later.
OptimizePipeline::OptimizePipeline(const FrameSource& source, unsigned workerCount, const FrameAnalyzer& analyzer,
                                   std::vector<uint32_t> firstScreen)
    : FrameRing(workerCount, 1, [this](uint64_t position, NoWorkerMemory&) { process(position); }),
      source(source),
      analyzer(analyzer),
      firstScreen(std::move(firstScreen)) {}

void OptimizePipeline::process(uint64_t position) {
    Slot& slot = at(position);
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
        std::unique_lock<std::mutex> lock = lockRing();
        slot.converted = converted;
        progressMade();
        if (position > 0) {
            Slot& before = at(position - 1);
            // Done means converted or not. Waiting for the conversion alone,
            // not the whole of the frame before, lets analyses overlap.
            waitForProgress(lock, [&] { return before.converted || before.done; });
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
    // Read once the ring, under its lock, marks the frame done.
    slot.analysed = analysed;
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
