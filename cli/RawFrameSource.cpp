#include "FrameSource.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <utility>

namespace {

// A stream's frame buffer starts this big, or the frame's size if smaller,
// and doubles while bytes keep coming, so that a stream much shorter than
// its frame size claims fails at once, with little memory. Frames up to
// 3840x2160 take it in one step.
constexpr size_t kFirstStreamBuffer = size_t{32} << 20;

// Reads frames of width x height x 4 bytes back to back, as
// `ffmpeg -f rawvideo -pix_fmt argb -` writes them, one frame into each
// buffer the caller hands over, so a long clip streams through. A regular
// file is measured when opened and each frame mapped or read at its own
// offset, so that frames can be read on several threads at once; a pipe or
// standard input is read in order.
class RawFrameSource : public FrameSource {
public:
    RawFrameSource(std::string path, FrameSize size, bool mapFrames)
        : path(std::move(path)), size(size), mapFrames(mapFrames) {}

    ~RawFrameSource() override {
        if (descriptor > STDIN_FILENO) close(descriptor);
    }

    RawFrameSource(const RawFrameSource&) = delete;
    RawFrameSource& operator=(const RawFrameSource&) = delete;

    FrameStatus claim(Frame& frame, std::string& error) override {
        if (descriptor < 0 && !open(error)) return FrameStatus::Failed;
        const uint64_t index = framesClaimed;
        frame.index = index;
        frame.size = size;
        frame.origin = displayName() + ": frame " + std::to_string(index + 1);

        // How much of the frame there is: known from the length of a file,
        // found by reading a stream.
        uint64_t available = 0;
        if (seekable) {
            const uint64_t offset = index * frameBytes();
            available = fileLength > offset ? fileLength - offset : 0;
        } else if (!readFrom(frame, nullptr, available, error)) {
            return FrameStatus::Failed;
        }
        if (available == 0) {
            if (index > 0) return FrameStatus::End;
            error = displayName() + ": holds no frames";
            return FrameStatus::Failed;
        }
        if (available < frameBytes()) {
            error = shortFrame(index, available);
            return FrameStatus::Failed;
        }
        ++framesClaimed;
        return FrameStatus::Ready;
    }

    bool load(Frame& frame, std::string& error) const override {
        if (!seekable) return true;
        const uint64_t offset = frame.index * frameBytes();
        if (mapping) {
            // The last frame's pages go first, so only one frame's are ever held.
            frame.mapped.reset();
            frame.mapped = mapping->take(offset, static_cast<size_t>(frameBytes()));
            if (!frame.mapped.empty()) return true;
        }
        uint64_t got = 0;
        if (!readFrom(frame, &offset, got, error)) return false;
        if (got < frameBytes()) {
            error = shortFrame(frame.index, got);
            return false;
        }
        return true;
    }

    // A regular file's length says; a stream's does not.
    std::optional<uint64_t> frameCount() const override {
        struct stat status {};
        if (path == "-" || stat(path.c_str(), &status) != 0 || !S_ISREG(status.st_mode)) return std::nullopt;
        return static_cast<uint64_t>(status.st_size) / frameBytes();
    }

private:
    bool open(std::string& error) {
        if (path == "-") {
            descriptor = STDIN_FILENO;
            return true;
        }
        descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (descriptor < 0) {
            error = path + ": cannot open: " + std::strerror(errno);
            return false;
        }
        struct stat status {};
        const bool measured = fstat(descriptor, &status) == 0;
        if (measured && S_ISDIR(status.st_mode)) {
            error = path + ": is a directory, not a file of raw frames";
            return false;
        }
        if (measured && S_ISREG(status.st_mode)) {
            seekable = true;
            fileLength = static_cast<uint64_t>(status.st_size);
            if (mapFrames) mapping = std::make_unique<FileMapping>(descriptor, fileLength);
        }
        return true;
    }

    // Fills frame.pixels from the stream, or from `offset` of the file,
    // until the frame is whole or the input ends; `got` says how far.
    bool readFrom(Frame& frame, const uint64_t* offset, uint64_t& got, std::string& error) const {
        const auto whole = static_cast<size_t>(frameBytes());
        // A file was measured to hold the frame; a buffer kept from the last
        // frame is whole already.
        if (offset || frame.pixels.size() >= whole) {
            frame.pixels.resize(whole);
        } else {
            frame.pixels.resize(std::min(whole, std::max(frame.pixels.size(), kFirstStreamBuffer)));
        }
        got = 0;
        while (got < frameBytes()) {
            const size_t held = frame.pixels.size();
            if (got == held) frame.pixels.resize(held + std::min(held, whole - held));
            uint8_t* into = frame.pixels.data() + got;
            const size_t wanted = frame.pixels.size() - static_cast<size_t>(got);
            const ssize_t count = offset ? pread(descriptor, into, wanted, static_cast<off_t>(*offset + got))
                                         : read(descriptor, into, wanted);
            if (count < 0 && errno == EINTR) continue;
            if (count < 0) {
                error = displayName() + ": read error at frame " + std::to_string(frame.index + 1) + ": " +
                        std::strerror(errno);
                return false;
            }
            if (count == 0) break;
            got += static_cast<uint64_t>(count);
        }
        return true;
    }

    std::string shortFrame(uint64_t index, uint64_t got) const {
        return displayName() + ": frame " + std::to_string(index + 1) + " is short: " + std::to_string(got) +
               " of " + std::to_string(frameBytes()) + " bytes (frames of " + describeSize(size) +
               " take width x height x 4 bytes each)";
    }

    uint64_t frameBytes() const { return size.pixelCount() * 4; }
    std::string displayName() const { return path == "-" ? "standard input" : path; }

    std::string path;
    FrameSize size;
    const bool mapFrames;
    int descriptor = -1;
    bool seekable = false;
    uint64_t fileLength = 0;
    // Of a seekable file, when asked to map frames; empty where the file
    // cannot be mapped.
    std::unique_ptr<FileMapping> mapping;
    uint64_t framesClaimed = 0;
};

}  // namespace

std::unique_ptr<FrameSource> makeRawFrameSource(std::string path, FrameSize size, bool mapFrames) {
    return std::make_unique<RawFrameSource>(std::move(path), size, mapFrames);
}
