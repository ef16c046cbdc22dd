#include "FrameSource.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

// Reads frames of width x height x 4 bytes back to back, as
// `ffmpeg -f rawvideo -pix_fmt argb -` writes them: one frame in memory at
// a time, so a long clip streams through.
class RawFrameSource : public FrameSource {
public:
    RawFrameSource(std::string path, FrameSize size) : path(std::move(path)), size(size) {}

    ~RawFrameSource() override {
        if (file && file != stdin) std::fclose(file);
    }

    RawFrameSource(const RawFrameSource&) = delete;
    RawFrameSource& operator=(const RawFrameSource&) = delete;

    FrameStatus next(Frame& frame, std::string& error) override {
        if (!file && !open(error)) return FrameStatus::Failed;

        const size_t frameBytes = static_cast<size_t>(size.pixelCount() * 4);
        frame.size = size;
        frame.pixels.resize(frameBytes);
        const uint64_t frameNumber = framesRead + 1;
        frame.origin = displayName() + ": frame " + std::to_string(frameNumber);

        const size_t got = std::fread(frame.pixels.data(), 1, frameBytes, file);
        if (got < frameBytes && std::ferror(file)) {
            error = displayName() + ": read error at frame " + std::to_string(frameNumber) + ": " +
                    std::strerror(errno);
            return FrameStatus::Failed;
        }
        if (got == 0) {
            if (framesRead > 0) return FrameStatus::End;
            error = displayName() + ": holds no frames";
            return FrameStatus::Failed;
        }
        if (got < frameBytes) {
            error = displayName() + ": frame " + std::to_string(frameNumber) + " is short: " + std::to_string(got) +
                    " of " + std::to_string(frameBytes) + " bytes (frames of " + describeSize(size) +
                    " take width x height x 4 bytes each)";
            return FrameStatus::Failed;
        }
        ++framesRead;
        return FrameStatus::Ready;
    }

private:
    bool open(std::string& error) {
        if (path == "-") {
            file = stdin;
            return true;
        }
        file = std::fopen(path.c_str(), "rb");
        if (!file) {
            error = path + ": cannot open: " + std::strerror(errno);
            return false;
        }
        return true;
    }

    std::string displayName() const { return path == "-" ? "standard input" : path; }

    std::string path;
    FrameSize size;
    std::FILE* file = nullptr;
    uint64_t framesRead = 0;
};

}  // namespace

std::unique_ptr<FrameSource> makeRawFrameSource(std::string path, FrameSize size) {
    return std::make_unique<RawFrameSource>(std::move(path), size);
}
