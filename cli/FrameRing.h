#pragma once

// The ring of frames in flight that both pipelines share (FramePipeline.h,
// OptimizePipeline.h): the caller claims frames into it and takes them back
// oldest first, while worker threads do each frame's work, so the frames
// come out in order whatever thread did them.
//
// The caller is one thread: while wantsFrame(), it claims into nextFrame()
// and submit()s it (or says noMoreFrames()); then it takes the oldest with
// waitForOldest() and release()s it. The ring has a fixed number of places,
// a few per worker, and only a few claimed frames wait for a worker, so
// memory stays flat however long the clip.
//
// A pipeline derives from the ring, says what a worker does to a frame, and
// calls stopWorkers() first thing in its destructor. A SlotType has
// `Frame frame`, `bool done` (set here once the frame's work is over) and
// `restart()`, which clears what is read of it before its work ends;
// WorkerMemory is what a worker keeps from frame to frame.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "FrameSource.h"

// For work that keeps nothing from frame to frame.
struct NoWorkerMemory {};

template <typename SlotType, typename WorkerMemory = NoWorkerMemory>
class FrameRing {
public:
    using Slot = SlotType;
    // One frame's work, on the frame at(position), with the memory of the
    // worker that does it.
    using Work = std::function<void(uint64_t position, WorkerMemory& memory)>;

    // Starts up to `workerCount` threads (fewer if the system gives fewer;
    // the caller's thread then does the work). `heldBack` places stay free
    // after a release, for frames whose work still reads the frame before.
    FrameRing(unsigned workerCount, unsigned heldBack, Work work)
        : heldBack(heldBack), work(std::move(work)), slots(workerCount * kFramesPerWorker + kSpareFrames + heldBack) {
        workers.reserve(workerCount);
        for (unsigned i = 0; i < workerCount; ++i) {
            try {
                workers.emplace_back(&FrameRing::workLoop, this);
            } catch (const std::system_error&) {
                break;
            }
        }
    }

    ~FrameRing() { stopWorkers(); }
    FrameRing(const FrameRing&) = delete;
    FrameRing& operator=(const FrameRing&) = delete;

    // Room for another frame: a free place in the ring, and few claimed
    // frames left for the workers to take.
    bool wantsFrame() {
        const std::lock_guard<std::mutex> lock(mutex);
        return frameWanted();
    }
    bool empty() const { return submitted == released; }

    // Where the next frame is read to; only while wantsFrame().
    Frame& nextFrame() { return at(submitted).frame; }

    // Hands nextFrame() to the workers.
    void submit() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            at(submitted).restart();
            ++submitted;
        }
        frameSubmitted.notify_one();
    }

    // No frame comes after those submitted.
    void noMoreFrames() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            exhausted = true;
        }
        frameSubmitted.notify_all();
    }

    // The oldest submitted frame once its work is done; only while not
    // empty. With `orFrameWanted`, null as soon as wantsFrame() holds
    // instead, so that the caller claims more frames before it waits again.
    Slot* waitForOldest(bool orFrameWanted) {
        Slot& slot = at(released);
        std::unique_lock<std::mutex> lock(mutex);
        // No worker could be started: do it here.
        if (workers.empty()) {
            const uint64_t position = taken++;
            lock.unlock();
            work(position, callerMemory);
            slot.done = true;
            return &slot;
        }
        frameDone.wait(lock, [&] { return slot.done || (orFrameWanted && frameWanted()); });
        return slot.done ? &slot : nullptr;
    }

    // Frees the oldest frame's place in the ring.
    void release() {
        const std::lock_guard<std::mutex> lock(mutex);
        ++released;
    }

protected:
    // Stops the workers after their current frame; unwritten frames are
    // dropped. Before the work's own members go.
    void stopWorkers() {
        {
            const std::lock_guard<std::mutex> lock(mutex);
            stopping = true;
        }
        frameSubmitted.notify_all();
        progress.notify_all();
        for (std::thread& worker : workers) worker.join();
        workers.clear();
    }

    Slot& at(uint64_t position) { return slots[position % slots.size()]; }

    // For work that waits on another frame's: the ring's lock, a wait under
    // it until `ready` holds or the ring stops, and the wake-up of such
    // waits (also given whenever a frame is done).
    std::unique_lock<std::mutex> lockRing() { return std::unique_lock<std::mutex>(mutex); }
    template <typename Ready>
    void waitForProgress(std::unique_lock<std::mutex>& lock, Ready ready) {
        progress.wait(lock, [&] { return stopping || ready(); });
    }
    void progressMade() { progress.notify_all(); }

private:
    // Frames in flight per worker. Frames take from half to twice the usual
    // time, and a place is free again only once its frame and every one
    // before it are written: with fewer, workers that finish early wait on
    // the slowest frame.
    static constexpr unsigned kFramesPerWorker = 3;
    // Beyond those, so that a worker finishing early finds the next frame
    // claimed while the oldest is still being written.
    static constexpr unsigned kSpareFrames = 2;
    // Claimed frames waiting for a worker: enough for the workers that
    // finish while the caller is busy writing a frame.
    static constexpr uint64_t kFramesAhead = 4;

    // Under `mutex`.
    bool frameWanted() const {
        return submitted - released + heldBack < slots.size() && submitted - taken < kFramesAhead;
    }

    void workLoop() {
        WorkerMemory memory;
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            frameSubmitted.wait(lock, [this] { return stopping || exhausted || taken < submitted; });
            // A worker with nothing left to do ends now: freeing its memory
            // and its thread then overlaps the last frames instead of
            // following them.
            if (stopping || taken == submitted) return;
            const uint64_t position = taken++;
            // The caller may be waiting to claim the next frame.
            if (submitted - taken < kFramesAhead) frameDone.notify_one();
            lock.unlock();
            work(position, memory);
            lock.lock();
            at(position).done = true;
            frameDone.notify_one();
            progress.notify_all();
        }
    }

    const unsigned heldBack;
    const Work work;
    std::vector<Slot> slots;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable frameSubmitted;
    // Only the caller waits for this one.
    std::condition_variable frameDone;
    std::condition_variable progress;
    // Counts of frames, in order: submitted >= taken >= released. Guarded
    // by `mutex` where workers see them.
    uint64_t submitted = 0;
    uint64_t taken = 0;
    uint64_t released = 0;
    bool exhausted = false;
    bool stopping = false;
    // For the frames that this thread works on when no worker could start.
    WorkerMemory callerMemory;
};
