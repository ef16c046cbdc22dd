/*
 * Runs the encode loop on a thread of its own while the caller hands in frames one at a time.
 * Frames pass through a small queue guarded by one mutex and one condition variable: the caller
 * waits when it is full, the encode loop when it is empty. Closing the queue lets the loop drain
 * it and end normally; abandoning it makes the next claim fail. The result fields are written on
 * the encoding thread without a lock, so they are read only after the join.
 */
#include "EncodeSession.h"

#include <new>
#include <utility>

#include "FramePipeline.h"
#include "FrameTiming.h"
#include "Progress.h"

namespace {

// Frames handed over but not yet claimed by the encode loop. The pipeline
// claims a few frames ahead on its own, so two keep it fed while the caller
// produces the next.
constexpr size_t kQueuedFrames = 2;

}  // namespace

FrameStatus EncodeSession::Queue::claim(Frame& frame, std::string& error) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [this] { return !frames.empty() || closed || abandoned; });
    if (abandoned) {
        error = "the encoding was abandoned";
        return FrameStatus::Failed;
    }
    // Reached empty only once closed, so frames queued before a normal close are still delivered
    // before End.
    if (frames.empty()) return FrameStatus::End;
    Waiting next = std::move(frames.front());
    frames.pop_front();
    frame.index = framesClaimed++;
    lock.unlock();
    changed.notify_all();

    frame.size = next.size;
    frame.pixels = std::move(next.pixels);
    // The encode loop can pass the same Frame again, so what an earlier claim left is cleared.
    frame.mapped.reset();
    frame.origin = "frame " + std::to_string(frame.index + 1);
    return FrameStatus::Ready;
}

bool EncodeSession::Queue::load(Frame&, std::string&) const {
    // The pixels came with the claim.
    return true;
}

bool EncodeSession::Queue::push(FrameSize size, std::vector<uint8_t> pixels, std::string& error) {
    std::unique_lock<std::mutex> lock(mutex);
    // With two frames queued, a third push waits here until a claim takes one or the encode ends.
    changed.wait(lock, [this] { return frames.size() < kQueuedFrames || encodeEnded; });
    if (encodeEnded || closed) {
        error = encodeError.empty() ? "the encoding has ended; no more frames can be added" : encodeError;
        return false;
    }
    frames.push_back(Waiting{size, std::move(pixels)});
    lock.unlock();
    changed.notify_all();
    return true;
}

void EncodeSession::Queue::close(bool abandon) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        closed = true;
        abandoned = abandon;
        if (abandon) frames.clear();
    }
    changed.notify_all();
}

void EncodeSession::Queue::ended(bool result, const std::string& error) {
    {
        const std::lock_guard<std::mutex> lock(mutex);
        // Wakes a push blocked on a full queue, which no further claim would empty.
        encodeEnded = true;
        if (!result) encodeError = error;
    }
    changed.notify_all();
}

EncodeSession::EncodeSession(const EncodeSettings& settings, unsigned threads, Output& output) {
    auto frames = std::make_unique<Queue>();
    // Ownership moves into the source on the next line; this pointer stays for push, close and
    // ended.
    queue = frames.get();
    source = makeTimedFrameSource(std::move(frames), settings);
    thread = std::thread(&EncodeSession::run, this, settings, threads > 0 ? threads : defaultThreadCount(),
                         std::ref(output));
}

EncodeSession::~EncodeSession() {
    if (!thread.joinable()) return;
    // Abandoning wakes a claim that waits for frames, without which the join could block forever.
    queue->close(true);
    thread.join();
}

void EncodeSession::run(EncodeSettings settings, unsigned threads, Output& output) {
    Progress silent(false);
    std::string runError;
    bool result = false;
    try {
        result = encode(*source, settings, threads, output, silent, summary, runError);
    } catch (const std::bad_alloc&) {
        runError = "out of memory";
    }
    encoded = result;
    error = runError;
    queue->ended(result, runError);
}

bool EncodeSession::add(FrameSize size, std::vector<uint8_t> pixels, std::string& addError) {
    return queue->push(size, std::move(pixels), addError);
}

bool EncodeSession::finish(EncodeSummary& finalSummary, std::string& finishError) {
    // A repeated call skips the join and reports the same result.
    if (thread.joinable()) {
        queue->close(false);
        thread.join();
    }
    finalSummary = summary;
    if (!encoded) finishError = error;
    return encoded;
}
