// VideoReader in a build without FFmpeg's development files.

#include "VideoReader.h"

// Answers VideoReader's calls with no decoder behind them: open fails with advice on getting video
// support, sizes are 0, duration and frame count are empty, and read fails, so callers need no
// special case for this build.
struct VideoReader::State {};
struct VideoPicture {};

VideoReader::VideoReader() = default;
// State is complete by here, as unique_ptr needs to delete it.
VideoReader::~VideoReader() = default;

bool VideoReader::open(const std::string&, const VideoOptions&, std::string& error) {
    error =
        "reading it needs video support, which this flickerloom was built without; install FFmpeg's development "
        "packages (libavformat-dev libavcodec-dev libswscale-dev libavutil-dev; script/bootstrap does) and build "
        "again, or convert the video with ffmpeg and pipe raw frames in (see --help)";
    return false;
}

uint32_t VideoReader::width() const { return 0; }
uint32_t VideoReader::height() const { return 0; }
std::optional<double> VideoReader::duration() const { return std::nullopt; }
std::optional<uint64_t> VideoReader::frameCount() const { return std::nullopt; }

VideoStatus VideoReader::read(VideoFrame&, std::string& error) {
    error = "video support is not built in";
    return VideoStatus::Failed;
}

bool VideoReader::convert(const VideoPicture&, std::vector<uint8_t>&, std::string& error) {
    error = "video support is not built in";
    return false;
}

// A frame without a picture succeeds with its pixels untouched; one with a picture fails through
// the overload above.
bool VideoReader::convert(VideoFrame& frame, std::string& error) {
    return !frame.picture || convert(*frame.picture, frame.pixels, error);
}
