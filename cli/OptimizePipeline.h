#pragma once

// The optimising mode on worker threads. Workers read each frame, turn it
// into screen pixels and analyse it against the frame before it (which
// pixels differ, their palette and indices: FrameAnalyzer), so the work
// depends only on the two frames and the first frame's palette; the caller
// checks each analysis against the screen in frame order
// (Flickerloom::addAnalysedFrame), which gives the bytes of one thread.
//
// Used like FramePipeline, through a FrameRing (FrameRing.h): claim, submit,
// take the oldest, write it, release it. The first frame is written by the
// caller beforehand; its screen pixels come with the constructor. Throws
// nothing of its own.

#include <cstdint>
#include <deque>
#include <future>
#include <string>
#include <vector>

#include "FrameRing.h"
#include "FrameSource.h"
#include "encoder/FramePlanner.h"

struct AnalysedSlot {
    Frame frame;
    bool loaded = false;
    std::string loadError;
    // The frame's screen pixels, when it was read and has the screen's size.
    std::vector<uint32_t> screen;
    // Set under the ring's lock: the next frame's analysis waits for it.
    bool converted = false;
    // False when the frame, or the one before it, could not be analysed.
    bool analysed = false;
    FrameAnalysis analysis;
    bool done = false;
    void restart() { done = converted = analysed = loaded = false; }
};

class OptimizePipeline : public FrameRing<AnalysedSlot> {
public:
    OptimizePipeline(const FrameSource& source, unsigned workers, const FrameAnalyzer& analyzer,
                     std::vector<uint32_t> firstScreen);
    OptimizePipeline(const OptimizePipeline&) = delete;
    OptimizePipeline& operator=(const OptimizePipeline&) = delete;
    ~OptimizePipeline() { stopWorkers(); }

private:
    void process(uint64_t position);

    const FrameSource& source;
    const FrameAnalyzer& analyzer;
    const std::vector<uint32_t> firstScreen;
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
