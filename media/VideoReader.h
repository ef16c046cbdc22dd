#pragma once

// Video and animated images read through FFmpeg's libraries (any file they
// open with a video stream: mp4, webm, mkv, mov, avi, GIF, APNG, WebP, an
// image sequence pattern such as frame%03d.png), one frame at a time, in
// the encoder's host layout: 4 bytes a pixel, a byte (alpha) then red,
// green, blue, rows top to bottom, with when each frame is shown. Shared by
// the command and other faces; the encoder's core never links it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct VideoOptions {
    // The file's stream number, as ffprobe counts them; empty: the best
    // video stream.
    std::optional<int> stream;
    // The size frames are scaled to; 0 keeps the source's. With only one
    // side given, the other follows the picture's shape (the sample aspect
    // ratio included).
    uint32_t width = 0;
    uint32_t height = 0;
    // The part of the video read: from `start` seconds after its beginning,
    // for `duration` seconds (to the end when empty).
    double start = 0;
    std::optional<double> duration;
};

// A decoded frame not yet converted to host pixels.
struct VideoPicture;

struct VideoFrame {
    uint32_t width = 0;
    uint32_t height = 0;
    // Filled by VideoReader::convert; until then `picture` holds the frame.
    std::vector<uint8_t> pixels;
    std::shared_ptr<const VideoPicture> picture;
    // Microseconds from the video's beginning: shown from `start` until
    // the next frame's start, `end`.
    int64_t start = 0;
    int64_t end = 0;
};

enum class VideoStatus { Frame, End, Failed };

class VideoReader {
public:
    VideoReader();
    ~VideoReader();
    VideoReader(const VideoReader&) = delete;
    VideoReader& operator=(const VideoReader&) = delete;

    // False, with `error` saying why in plain words (the caller names the
    // file), when `path` cannot be read as a video; also in a build without
    // FFmpeg's libraries, where `error` says how to get them.
    bool open(const std::string& path, const VideoOptions& options, std::string& error);

    // The size of every frame read.
    uint32_t width() const;
    uint32_t height() const;
    // Seconds the frames to be read last, and how many there should be,
    // where the file says; estimates, for progress.
    std::optional<double> duration() const;
    std::optional<uint64_t> frameCount() const;

    // Frame: `frame` holds the next frame, decoded but not converted. End:
    // no frames remain. Failed: `error` says what went wrong, at which frame.
    VideoStatus read(VideoFrame& frame, std::string& error);

    // Scales and converts a frame read to host pixels, reusing the buffer.
    // Safe on any thread, for several frames at once: converting is the
    // larger part of the work, so it can go to where the frames are encoded.
    static bool convert(const VideoPicture& picture, std::vector<uint8_t>& pixels, std::string& error);
    // Into frame.pixels, letting the picture go.
    static bool convert(VideoFrame& frame, std::string& error);

private:
    struct State;
    std::unique_ptr<State> state;
};
