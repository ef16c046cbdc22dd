#pragma once

// What the video module (libflickerloom-video.so, the one part linked with
// FFmpeg's libraries) gives the command: VideoReader loads it on the first
// video read, so that reading raw or PNG frames never loads FFmpeg. Both
// sides are built together; `version` turns away a module of another build.

#include "VideoReader.h"

class __attribute__((visibility("default"))) VideoDecoder {
public:
    virtual ~VideoDecoder() = default;
    // VideoReader's methods of the same names.
    virtual bool open(const std::string& path, const VideoOptions& options, std::string& error) = 0;
    virtual uint32_t width() const = 0;
    virtual uint32_t height() const = 0;
    virtual std::optional<double> duration() const = 0;
    virtual std::optional<uint64_t> frameCount() const = 0;
    virtual VideoStatus read(VideoFrame& frame, std::string& error) = 0;
};

struct VideoModule {
    // kVideoModuleVersion of the module's build.
    uint32_t version;
    VideoDecoder* (*create)();
    // VideoReader::convert on a picture this module's decoder read.
    bool (*convert)(const VideoPicture& picture, std::vector<uint8_t>& pixels, std::string& error);
};

// Raised whenever VideoDecoder, VideoModule or the types they pass change.
constexpr uint32_t kVideoModuleVersion = 1;

// The module's one exported function, by this name.
extern "C" using VideoModuleEntry = const VideoModule* (*)();
constexpr const char* kVideoModuleEntry = "flickerloom_video_module";
constexpr const char* kVideoModuleFile = "libflickerloom-video.so";
