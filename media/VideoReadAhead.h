#pragma once

// A VideoReader on a thread of its own, decoding a few frames ahead of the
// caller, so that decoding runs while the caller encodes. The frames wait
// in a short queue: memory holds those few frames however long the video.

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "VideoReader.h"

class VideoReadAhead {
public:
    // Starts reading `reader`, opened, at once; with `convertAhead` this
    // thread converts the frames to pixels too.
    VideoReadAhead(std::unique_ptr<VideoReader> reader, size_t framesAhead, bool convertAhead);
    // Stops the reading thread after its current frame.
    ~VideoReadAhead();
    VideoReadAhead(const VideoReadAhead&) = delete;
    VideoReadAhead& operator=(const VideoReadAhead&) = delete;

    const VideoReader& reader() const { return *source; }
    // VideoReader::read, in the same order; `frame`'s old pixel buffer is
    // kept for a later frame.
    VideoStatus read(VideoFrame& frame, std::string& error);

private:
    void readAll();

    std::unique_ptr<VideoReader> source;
    const size_t framesAhead;
    const bool convertAhead;
    std::mutex mutex;
    std::condition_variable frameRead;
    std::condition_variable frameTaken;
    std::deque<VideoFrame> queue;
    // Pixel buffers given back, for the reading thread to fill again.
    std::vector<std::vector<uint8_t>> spare;
    // Set once the reader is done: End or Failed, with its error.
    bool ended = false;
    VideoStatus endStatus = VideoStatus::End;
    std::string endError;
    bool stopping = false;
    std::thread thread;
};
