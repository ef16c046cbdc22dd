/*
 * One thread decodes frames into a bounded queue while the caller takes them out in order, each
 * side waking the other through its own condition variable. One mutex guards the queue, the spare
 * buffers and the end and stop flags; decoding and converting run outside it.
 */
#include "VideoReadAhead.h"

#include <utility>

// The thread is declared last, so it starts with the other members ready. 0 frames ahead becomes
// 1, or readAll would never find room.
VideoReadAhead::VideoReadAhead(std::unique_ptr<VideoReader> reader, size_t framesAhead, bool convertAhead)
    : source(std::move(reader)),
      framesAhead(framesAhead > 0 ? framesAhead : 1),
      convertAhead(convertAhead),
      thread(&VideoReadAhead::readAll, this) {}

VideoReadAhead::~VideoReadAhead() {
    {
        // Set under the lock, so readAll cannot miss it between testing its condition and
        // sleeping.
        const std::lock_guard<std::mutex> lock(mutex);
        stopping = true;
    }
    frameTaken.notify_all();
    thread.join();
}

void VideoReadAhead::readAll() {
    for (;;) {
        VideoFrame frame;
        {
            std::unique_lock<std::mutex> lock(mutex);
            frameTaken.wait(lock, [this] { return stopping || queue.size() < framesAhead; });
            if (stopping) return;
            if (!spare.empty()) {
                frame.pixels = std::move(spare.back());
                spare.pop_back();
            }
        }
        std::string error;
        VideoStatus status = source->read(frame, error);
        if (status == VideoStatus::Frame && convertAhead && !VideoReader::convert(frame, error)) {
            status = VideoStatus::Failed;
        }
        {
            const std::lock_guard<std::mutex> lock(mutex);
            if (status == VideoStatus::Frame) {
                queue.push_back(std::move(frame));
            } else {
                ended = true;
                endStatus = status;
                endError = std::move(error);
            }
        }
        frameRead.notify_one();
        if (status != VideoStatus::Frame) return;
    }
}

VideoStatus VideoReadAhead::read(VideoFrame& frame, std::string& error) {
    std::unique_lock<std::mutex> lock(mutex);
    frameRead.wait(lock, [this] { return !queue.empty() || ended; });
    // Frames queued before the end or a failure go out first; after that, each call repeats the
    // same status and error.
    if (queue.empty()) {
        error = endError;
        return endStatus;
    }
    if (convertAhead && frame.pixels.capacity() > 0 && spare.size() < framesAhead) {
        spare.push_back(std::move(frame.pixels));
    }
    frame = std::move(queue.front());
    queue.pop_front();
    lock.unlock();
    frameTaken.notify_one();
    return VideoStatus::Frame;
}
