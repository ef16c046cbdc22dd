#pragma once

// Where frames come from: PNG files, a raw pixel stream or the built-in demo.
// Every source hands out one frame at a time into a buffer the caller keeps,
// so memory stays flat however many frames there are, and the encode loop
// does not care which kind of source feeds it.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "FileMapping.h"
#include "VideoReader.h"

// The largest width or height a GIF can describe (a 16-bit field).
constexpr uint32_t kMaxFrameSide = 65535;
// The most pixels the encoder takes in a frame: its copy of the frame, 3
// bytes a pixel, has a 32-bit size (rgbByteCountFits in encoder/FrameSteps.h).
constexpr uint64_t kMaxEncoderFramePixels = UINT32_MAX / 3;
// The most pixels a frame may have here: what the encoder takes, and what
// this process can address at 4 bytes a pixel.
constexpr uint64_t kMaxFramePixels =
    kMaxEncoderFramePixels < SIZE_MAX / 4 ? kMaxEncoderFramePixels : uint64_t{SIZE_MAX / 4};

struct FrameSize {
    uint32_t width = 0;
    uint32_t height = 0;

    uint64_t pixelCount() const { return uint64_t{width} * height; }
    bool operator==(const FrameSize& other) const { return width == other.width && height == other.height; }
    bool operator!=(const FrameSize& other) const { return !(*this == other); }
};

// "WxH", as users type it.
std::string describeSize(FrameSize size);
// Empty when the size fits a GIF and the encoder, else why not ("has no pixels").
std::string frameSizeProblem(FrameSize size);

// When a frame is shown, in microseconds on its source's clock: from
// `start` until the next frame starts (`end`).
struct FrameTime {
    int64_t start = 0;
    int64_t end = 0;
};

// One frame in the encoder's host layout: 4 bytes a pixel, an ignored byte
// then red, green, blue, rows top to bottom.
struct Frame {
    FrameSize size;
    // The pixels as read into memory, unless `mapped` holds them.
    std::vector<uint8_t> pixels;
    // The pixels where they lie in a raw file, when it could be mapped.
    FileMapping::Range mapped;
    // Names the frame in messages: a file name, or the frame's place in a stream.
    std::string origin;
    // The frame's place in the source, from 0: what load() reads by.
    uint64_t index = 0;
    // Set by sources that know when each frame is shown (video).
    std::optional<FrameTime> time;
    // Hundredths of a second the frame is shown; -1 keeps the encoder's delay.
    int32_t delay = -1;
    // What load() makes the pixels from, where claim() hands over the frame
    // decoded but not converted (video): converting goes to the workers.
    std::shared_ptr<const void> unconverted;
    // Some pixel's alpha is below 255 in a source that has alpha (PNG).
    bool hasAlpha = false;

    const uint8_t* bytes() const { return mapped.empty() ? pixels.data() : mapped.data(); }
    // Frees the pixels, keeping the size and the name.
    void releasePixels() {
        std::vector<uint8_t>().swap(pixels);
        mapped.reset();
    }
};

// True when some pixel of `frame` is 0xRRGGBB `rgb`, whatever its ignored byte.
bool frameHoldsColour(const Frame& frame, uint32_t rgb);

enum class FrameStatus { Ready, End, Failed };

// Files can be read out of order, so a frame is taken in two steps: claim()
// gives it its place, in order, and load() reads its pixels, which several
// threads may do at once for different frames. A stream or the demo reads
// the pixels in claim() already.
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // Ready: `frame` holds the next frame. End: no frames remain. Failed:
    // `error` says what went wrong and where.
    FrameStatus next(Frame& frame, std::string& error) {
        const FrameStatus status = claim(frame, error);
        if (status != FrameStatus::Ready) return status;
        return load(frame, error) ? FrameStatus::Ready : FrameStatus::Failed;
    }
    // next() but for load(): `frame` gets its place and its name, and its
    // size and pixels where the source has them at once.
    virtual FrameStatus claim(Frame& frame, std::string& error) = 0;
    // Completes a claimed frame; false, with `error` naming the frame, when
    // it cannot be read. Safe on any thread while claim() runs on another.
    virtual bool load(Frame& frame, std::string& error) const = 0;
    // How many frames there will be, where known beforehand (for progress).
    virtual std::optional<uint64_t> frameCount() const { return std::nullopt; }
    // How long the frames play, in seconds, where known beforehand.
    virtual std::optional<double> duration() const { return std::nullopt; }
};

std::unique_ptr<FrameSource> makePngFrameSource(std::vector<std::string> paths);
// `path` "-" reads standard input. With `mapFrames`, a file's frames are
// read in place through a mapping rather than copied: that pays when one
// thread reads them, but not when many do, for giving a frame's pages back
// interrupts every core that runs the process.
std::unique_ptr<FrameSource> makeRawFrameSource(std::string path, FrameSize size, bool mapFrames);
std::unique_ptr<FrameSource> makeDemoFrameSource();
// True when `path` is read through FFmpeg's libraries rather than libpng:
// any file but a still PNG (one named .png without an animation).
bool readsAsVideo(const std::string& path);
// Null, with `error` naming the file and the reason, when `path` cannot be
// read as a video (also in a build without video support). With
// `convertOnClaim` the decoding thread converts each frame to pixels as
// well, which pays when one thread encodes; otherwise load() does.
std::unique_ptr<FrameSource> makeVideoFrameSource(const std::string& path, const VideoOptions& options,
                                                  bool convertOnClaim, std::string& error);
