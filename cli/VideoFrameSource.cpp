/*
 * Decides whether a path is read as video, and hands out a video's frames one by one.
 * makeVideoFrameSource() opens the reader and checks the frame size before a VideoFrameSource
 * takes the reader over. After that, claim() fetches the next frame, numbers it and swaps buffers
 * through the member decoded, so its calls must not overlap. load() then finishes the claimed
 * frame, converting its picture if it still has one; it changes only the frame and error it is
 * given.
 */
#include "FrameSource.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <utility>

#include "VideoReadAhead.h"

namespace {

// Frames decoded ahead of the encoder: enough to cover a slow frame of the
// decoder, few enough to keep memory flat.
constexpr size_t kFramesAhead = 4;

bool endsWithPng(const std::string& path) {
    if (path.size() < 4) return false;
    std::string ending = path.substr(path.size() - 4);
    // Taking unsigned char matters: tolower() is undefined for negative values other than EOF,
    // which a plain char from a non-ASCII name can be.
    std::transform(ending.begin(), ending.end(), ending.begin(), [](unsigned char c) { return std::tolower(c); });
    return ending == ".png";
}

// Each byte is widened before its shift, so a high first byte cannot run into the sign of an int.
// The bytes 00 00 01 02 give 258.
uint32_t bigEndian32(const unsigned char* bytes) {
    return uint32_t{bytes[0]} << 24 | uint32_t{bytes[1]} << 16 | uint32_t{bytes[2]} << 8 | bytes[3];
}

// An animated PNG names its animation (an acTL chunk) before its first
// image data; a still one reaches the image data without.
bool isAnimatedPng(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    // An unreadable file counts as not animated, which leaves the error to whoever opens the path
    // next.
    if (!file) return false;
    unsigned char signature[8];
    bool animated = false;
    if (std::fread(signature, 1, sizeof signature, file) == sizeof signature) {
        // Four bytes of data length, then four of chunk type. A chunk of length 13 is passed by
        // seeking 17 bytes on, to the next header.
        unsigned char header[8];
        while (std::fread(header, 1, sizeof header, file) == sizeof header) {
            if (std::memcmp(header + 4, "acTL", 4) == 0) animated = true;
            if (animated || std::memcmp(header + 4, "IDAT", 4) == 0) break;
            // The chunk's data and its CRC.
            if (std::fseek(file, static_cast<long>(bigEndian32(header)) + 4, SEEK_CUR) != 0) break;
        }
    }
    std::fclose(file);
    return animated;
}

bool fileExists(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0;
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

class VideoFrameSource : public FrameSource {
public:
    VideoFrameSource(std::string path, std::unique_ptr<VideoReader> reader, bool convertAhead)
        : path(std::move(path)), frames(std::move(reader), kFramesAhead, convertAhead) {}

    FrameStatus claim(Frame& frame, std::string& error) override {
        const VideoStatus status = frames.read(decoded, error);
        // Ending before the first frame is a failure, since there would be nothing to encode;
        // later it is the normal end.
        if (status == VideoStatus::End && framesClaimed == 0) {
            error = path + ": has no frames in the part asked for (--start, --duration)";
            return FrameStatus::Failed;
        }
        if (status == VideoStatus::End) return FrameStatus::End;
        if (status == VideoStatus::Failed) {
            error = path + ": " + error;
            return FrameStatus::Failed;
        }
        // The index counts from 0 but the name in messages from 1, as it is built after the
        // increment: index 0 is "frame 1".
        frame.index = framesClaimed++;
        frame.origin = path + ": frame " + std::to_string(framesClaimed);
        frame.size = FrameSize{decoded.width, decoded.height};
        frame.mapped.reset();
        // The frame's old buffer goes back to the decoder for a later frame.
        frame.pixels.swap(decoded.pixels);
        frame.time = FrameTime{decoded.start, decoded.end};
        frame.unconverted = std::move(decoded.picture);
        return FrameStatus::Ready;
    }

    bool load(Frame& frame, std::string& error) const override {
        if (!frame.unconverted) return true;
        const auto picture = std::static_pointer_cast<const VideoPicture>(frame.unconverted);
        // The local pointer keeps the picture alive through the conversion, while the frame no
        // longer holds it once load() returns.
        frame.unconverted.reset();
        if (VideoReader::convert(*picture, frame.pixels, error)) return true;
        error = path + ": " + error;
        return false;
    }
    std::optional<uint64_t> frameCount() const override { return frames.reader().frameCount(); }
    std::optional<double> duration() const override { return frames.reader().duration(); }

private:
    std::string path;
    VideoReadAhead frames;
    // Kept between claims, so that the buffer swapped out of one frame is there for the next read.
    VideoFrame decoded;
    uint64_t framesClaimed = 0;
};

}  // namespace

bool readsAsVideo(const std::string& path) {
    // A directory is no video; the frame reader says what it is.
    if (isDirectory(path)) return false;
    // Any other name counts as video, even a missing file, whose error then comes from opening the
    // reader.
    if (!endsWithPng(path)) return true;
    // An image sequence pattern such as frame%03d.png names no file itself.
    if (path.find('%') != std::string::npos && !fileExists(path)) return true;
    return isAnimatedPng(path);
}

std::unique_ptr<FrameSource> makeVideoFrameSource(const std::string& path, const VideoOptions& options,
                                                  bool convertOnClaim, std::string& error) {
    auto reader = std::make_unique<VideoReader>();
    if (!reader->open(path, options, error)) {
        error = path + ": " + error;
        return nullptr;
    }
    const FrameSize size{reader->width(), reader->height()};
    const std::string sizeProblem = frameSizeProblem(size);
    if (!sizeProblem.empty()) {
        error = path + ": frames of " + describeSize(size) + " " + sizeProblem;
        return nullptr;
    }
    return std::make_unique<VideoFrameSource>(path, std::move(reader), convertOnClaim);
}
