#pragma once

// The encode loop fed by its caller, one frame at a time, rather than
// pulling frames from a source: encode() runs on a thread of its own and
// takes each frame from a short queue, so the caller can go and produce the
// next frame while the workers quantise this one. The bytes are encode()'s
// for the same frames, and memory holds the few frames in the queue and in
// the pipeline, however many come.

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Encode.h"
#include "FrameSource.h"
#include "Output.h"

class EncodeSession {
public:
    // Starts encoding to `output`, which must outlive the session. `threads`
    // as for encode(); 0 means one per core.
    EncodeSession(const EncodeSettings& settings, unsigned threads, Output& output);
    // Abandons the encoding if finish() was not called; what reached the
    // output stays there for its owner to discard.
    ~EncodeSession();
    EncodeSession(const EncodeSession&) = delete;
    EncodeSession& operator=(const EncodeSession&) = delete;

    // Queues one frame of `size` in the host layout (4 bytes a pixel),
    // waiting while the queue is full. False, with `error`, once the
    // encoding has failed: nothing more can be added then.
    bool add(FrameSize size, std::vector<uint8_t> pixels, std::string& error);
    // No more frames: waits until every frame and the trailer are written.
    // False, with `error`, when the encoding failed, now or before.
    bool finish(EncodeSummary& summary, std::string& error);

private:
    class Queue : public FrameSource {
    public:
        // The encode loop's side: the next queued frame, once there is one.
        FrameStatus claim(Frame& frame, std::string& error) override;
        bool load(Frame& frame, std::string& error) const override;

        // The caller's side.
        bool push(FrameSize size, std::vector<uint8_t> pixels, std::string& error);
        void close(bool abandon);
        // The encode loop has returned with `result`.
        void ended(bool result, const std::string& error);

    private:
        struct Waiting {
            FrameSize size;
            std::vector<uint8_t> pixels;
        };

        std::mutex mutex;
        std::condition_variable changed;
        std::deque<Waiting> frames;
        uint64_t framesClaimed = 0;
        bool closed = false;
        bool abandoned = false;
        bool encodeEnded = false;
        std::string encodeError;
    };

    void run(EncodeSettings settings, unsigned threads, Output& output);

    // The frames as they come; owned by `source`, which times them as the
    // command times its frames.
    Queue* queue = nullptr;
    std::unique_ptr<FrameSource> source;
    bool encoded = false;
    std::string error;
    EncodeSummary summary;
    std::thread thread;
};
