#pragma once

// The optimising mode on worker threads. Workers read each frame, turn it
// into screen pixels and analyse it against the frame before it (which
// pixels differ, their palette and indices: FrameAnalyzer), so the work
// depends only on the two frames and the first frame's palette; the caller
// checks each analysis against the screen in frame order
// (Flickerloom::addAnalysedFrame), which gives the bytes of one thread.
//
// Used like FramePipeline: while wantsFrame(), claim into nextFrame() and
// submit() (or noMoreFrames()); take the oldest with waitForOldest(), write
// it, release() it. The first frame is written by the caller beforehand;
// its screen pixels come with the constructor. A fixed ring holds the frames
// in flight, so memory stays flat however long the clip. Throws nothing of
// its own.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FrameSource.h"
#include "encoder/FramePlanner.h"

class OptimizePipeline {
public:
    struct Slot {
        Frame frame;
        bool loaded = false;
        std::string loadError;
        // The frame's screen pixels, when it was read and has the screen's size.
        std::vector<uint32_t> screen;
        bool converted = false;
        // False when the frame, or the one before it, could not be analysed.
        bool analysed = false;
        FrameAnalysis analysis;
        bool done = false;
    };

    OptimizePipeline(const FrameSource& source, unsigned workers, const FrameAnalyzer& analyzer,
                     std::vector<uint32_t> firstScreen);
    ~OptimizePipeline();
    OptimizePipeline(const OptimizePipeline&) = delete;
    OptimizePipeline& operator=(const OptimizePipeline&) = delete;

    bool wantsFrame();
    bool empty() const { return submitted == released; }
    Frame& nextFrame() { return slots[submitted % slots.size()].frame; }
    void submit();
    void noMoreFrames();
    // The oldest submitted frame once analysed; with `orFrameWanted`, null as
    // soon as wantsFrame() holds instead.
    Slot* waitForOldest(bool orFrameWanted);
    void release();

private:
    bool frameWanted() const;
    void work();
    void process(uint64_t position);

    const FrameSource& source;
    const FrameAnalyzer& analyzer;
    const std::vector<uint32_t> firstScreen;
    std::vector<Slot> slots;
    std::vector<std::thread> workers;
    std::mutex mutex;
    std::condition_variable frameSubmitted;
    std::condition_variable frameConverted;
    std::condition_variable frameDone;
    uint64_t submitted = 0;
    uint64_t taken = 0;
    uint64_t released = 0;
    bool exhausted = false;
    bool stopping = false;
};

// Codes settled frames (their image data, lossy or not, and their blocks:
// writeSettledFrame) on threads of their own while the next frames are
// planned, and hands their bytes back in order.
class SettledFrameCoder {
public:
    // Starts coding `frame`; codes it on this thread when no thread starts.
    void add(SettledFrame&& frame);
    size_t pending() const { return coding.size(); }
    // The oldest frame's bytes, once coded; only while pending().
    std::string takeOldest();

private:
    std::deque<std::future<std::string>> coding;
};
