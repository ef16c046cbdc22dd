#include "FrameSource.h"

#include <png.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace {

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// libpng's simplified reader does the conversions for every PNG type
// (palette, grey, low bit depths, 16 bits, alpha) and reports errors through
// the png_image instead of a longjmp into our frames. ARGB is the encoder's
// host layout already: the alpha byte lands where the encoder ignores it, so
// colours come through as stored, never composited.
class PngFrameSource : public FrameSource {
public:
    explicit PngFrameSource(std::vector<std::string> paths) : paths(std::move(paths)) {}

    FrameStatus claim(Frame& frame, std::string&) override {
        if (nextPath == paths.size()) return FrameStatus::End;
        frame.index = nextPath;
        frame.origin = paths[nextPath++];
        return FrameStatus::Ready;
    }

    bool load(Frame& frame, std::string& error) const override {
        const std::string& path = paths[static_cast<size_t>(frame.index)];
        if (!read(path.c_str(), frame, error)) {
            error = path + ": " + error;
            return false;
        }
        return true;
    }

    std::optional<uint64_t> frameCount() const override { return paths.size(); }

private:
    static bool read(const char* path, Frame& frame, std::string& error) {
        std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path, "rb"));
        if (!file) {
            error = std::string("cannot open: ") + std::strerror(errno);
            return false;
        }
        struct stat status {};
        if (fstat(fileno(file.get()), &status) == 0 && S_ISDIR(status.st_mode)) {
            error = "is a directory, not a PNG file";
            return false;
        }
        png_byte signature[8] = {};
        if (std::fread(signature, 1, sizeof signature, file.get()) != sizeof signature ||
            png_sig_cmp(signature, 0, sizeof signature) != 0) {
            error = "not a PNG file";
            return false;
        }
        std::rewind(file.get());

        png_image image{};
        image.version = PNG_IMAGE_VERSION;
        if (!png_image_begin_read_from_stdio(&image, file.get())) {
            error = damaged(image, file.get());
            return false;
        }
        frame.size = FrameSize{image.width, image.height};
        const std::string sizeProblem = frameSizeProblem(frame.size);
        if (!sizeProblem.empty()) {
            png_image_free(&image);
            error = "size " + describeSize(frame.size) + " " + sizeProblem;
            return false;
        }
        const bool alphaChannel = (image.format & PNG_FORMAT_FLAG_ALPHA) != 0;
        image.format = PNG_FORMAT_ARGB;
        // Without a gamma chunk, 16-bit samples are taken as sRGB like 8-bit
        // ones, so that 0x8080 becomes 0x80 rather than a linear-light value.
        image.flags |= PNG_IMAGE_FLAG_16BIT_sRGB;
        frame.pixels.resize(PNG_IMAGE_SIZE(image));
        if (!png_image_finish_read(&image, nullptr, frame.pixels.data(), 0, nullptr)) {
            error = damaged(image, file.get());
            return false;
        }
        frame.hasAlpha = false;
        for (size_t p = 0; alphaChannel && p < frame.pixels.size() && !frame.hasAlpha; p += 4) {
            frame.hasAlpha = frame.pixels[p] != 0xFF;
        }
        return true;
    }

    static std::string damaged(const png_image& image, std::FILE* file) {
        if (std::feof(file)) return "damaged PNG: the file ends too early";
        return std::string("damaged PNG: ") + image.message;
    }

    std::vector<std::string> paths;
    size_t nextPath = 0;
};

}  // namespace

std::unique_ptr<FrameSource> makePngFrameSource(std::vector<std::string> paths) {
    return std::make_unique<PngFrameSource>(std::move(paths));
}
