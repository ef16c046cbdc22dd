// VideoReader through the video module, loaded on the first video opened:
// FFmpeg's libraries are many and slow to load, and most encodes read raw
// or PNG frames. The module is taken only from the fixed places next to the
// running program, never from a search path, so no outside setting picks
// the code that runs.

#include "VideoDecoder.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace {

std::string programDirectory() {
    char path[PATH_MAX];
    const ssize_t length = readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<size_t>(length) >= sizeof path) return {};
    std::string program(path, static_cast<size_t>(length));
    return program.substr(0, program.rfind('/'));
}

// Where the module is looked for: beside the program in a build tree, and
// in the library directory of an install.
std::vector<std::string> moduleCandidates() {
    const std::string directory = programDirectory();
    if (directory.empty()) return {};
    // The install's relative path, its leading "../" taken off the
    // directory, so that messages name the file plainly.
    std::string installed = directory;
    std::string relative = FLICKERLOOM_VIDEO_MODULE_FROM_BINDIR;
    while (relative.compare(0, 3, "../") == 0 && installed.rfind('/') != std::string::npos) {
        installed.erase(installed.rfind('/'));
        relative.erase(0, 3);
    }
    return {directory + "/" + kVideoModuleFile, installed + "/" + relative + "/" + kVideoModuleFile};
}

struct LoadedModule {
    const VideoModule* module = nullptr;
    std::string error;
};

LoadedModule load() {
    const std::vector<std::string> candidates = moduleCandidates();
    std::string tried;
    for (const std::string& path : candidates) {
        if (access(path.c_str(), F_OK) != 0) {
            tried += (tried.empty() ? "" : " or ") + path;
            continue;
        }
        // Never unloaded: frames it decoded may outlive every reader.
        void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            const char* why = dlerror();
            return {nullptr, "video support cannot be loaded from " + path + ": " + (why ? why : "unknown error")};
        }
        const auto entry = reinterpret_cast<VideoModuleEntry>(dlsym(handle, kVideoModuleEntry));
        const VideoModule* module = entry ? entry() : nullptr;
        if (!module || module->version != kVideoModuleVersion) {
            return {nullptr, "video support cannot be loaded from " + path +
                                 ": it belongs to another build of flickerloom; install that build's again"};
        }
        return {module, {}};
    }
    return {nullptr,
            "reading it needs video support, which this flickerloom was built without; install FFmpeg's development "
            "packages (libavformat-dev libavcodec-dev libswscale-dev libavutil-dev; script/bootstrap does) and build "
            "again, or convert the video with ffmpeg and pipe raw frames in (see --help); video support is " +
                (tried.empty() ? std::string(kVideoModuleFile) : tried) + ", not found"};
}

const LoadedModule& videoModule() {
    static const LoadedModule loaded = load();
    return loaded;
}

}  // namespace

struct VideoReader::State {
    std::unique_ptr<VideoDecoder> decoder;
};

VideoReader::VideoReader() = default;
VideoReader::~VideoReader() = default;

bool VideoReader::open(const std::string& path, const VideoOptions& options, std::string& error) {
    const LoadedModule& loaded = videoModule();
    if (!loaded.module) {
        error = loaded.error;
        return false;
    }
    auto opened = std::make_unique<State>();
    opened->decoder.reset(loaded.module->create());
    if (!opened->decoder->open(path, options, error)) return false;
    state = std::move(opened);
    return true;
}

uint32_t VideoReader::width() const { return state ? state->decoder->width() : 0; }
uint32_t VideoReader::height() const { return state ? state->decoder->height() : 0; }
std::optional<double> VideoReader::duration() const { return state ? state->decoder->duration() : std::nullopt; }
std::optional<uint64_t> VideoReader::frameCount() const {
    return state ? state->decoder->frameCount() : std::nullopt;
}

VideoStatus VideoReader::read(VideoFrame& frame, std::string& error) {
    if (!state) {
        error = "not open";
        return VideoStatus::Failed;
    }
    return state->decoder->read(frame, error);
}

bool VideoReader::convert(const VideoPicture& picture, std::vector<uint8_t>& pixels, std::string& error) {
    // Only a reader that opened a video hands out pictures, so the module is in.
    return videoModule().module->convert(picture, pixels, error);
}

bool VideoReader::convert(VideoFrame& frame, std::string& error) {
    if (!frame.picture) return true;
    if (!convert(*frame.picture, frame.pixels, error)) return false;
    frame.picture.reset();
    return true;
}
