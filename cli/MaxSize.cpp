/*
 * Gives the size search frames it can read by index as often as it likes, then writes the GIF it
 * settles on. encodeWithinBudget picks one of two stores: a list of claimed frames whose pixels
 * are loaded again on each read, or a file of raw pixels filled in one run through the source.
 * Either store hands over frames of a single size, four bytes a pixel, and fails with a message
 * otherwise. The search runs to its end before the output gets a byte, so a budget that cannot be
 * met leaves the output untouched.
 */
#include "MaxSize.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "Output.h"
#include "encoder/Flickerloom.h"
#include "encoder/SizeBudget.h"

namespace {

// Frames loaded again from their source by index.
class ReloadedFrames : public SizeBudgetFrames {
public:
    // Keeps a reference to the source, which must outlive this object. `claimed` must hold at
    // least one frame, since the size error in read() names the first.
    ReloadedFrames(const FrameSource& source, std::vector<Frame> claimed, FrameSize size)
        : source(source), claimed(std::move(claimed)), size(size) {}

    uint64_t count() const override { return claimed.size(); }
    int32_t delay(uint64_t index) const override { return claimed[index].delay; }

    // Loads into a fresh Frame carrying the claimed identity, so the pixels are freed on return
    // and the list never grows by them.
    bool read(uint64_t index, uint8_t* pixels, std::string& error) const override {
        Frame frame;
        frame.index = claimed[index].index;
        frame.origin = claimed[index].origin;
        frame.size = claimed[index].size;
        frame.time = claimed[index].time;
        if (!source.load(frame, error)) return false;
        // Checked on every read, because only the first frame was loaded when the list was made; a
        // later frame of another size would not match the copy below, which takes its length from
        // `size`.
        if (frame.size != size) {
            error = frame.origin + ": frame is " + describeSize(frame.size) + " but the first frame (" +
                    claimed.front().origin + ") is " + describeSize(size) + "; all frames must have the same size";
            return false;
        }
        std::memcpy(pixels, frame.bytes(), static_cast<size_t>(size.pixelCount() * 4));
        return true;
    }

private:
    const FrameSource& source;
    std::vector<Frame> claimed;
    FrameSize size;
};

// Frames kept back to back in a temporary file, unlinked as soon as it is
// made, so that nothing is left behind however the process ends.
class StoredFrames : public SizeBudgetFrames {
public:
    // The file has no name by now, so closing the descriptor is what gives its disk space back.
    ~StoredFrames() override {
        if (descriptor >= 0) close(descriptor);
    }

    // Must succeed before append() or read(). An empty TMPDIR counts as unset.
    bool open(std::string& error) {
        const char* directory = std::getenv("TMPDIR");
        place = directory && *directory ? directory : "/tmp";
        std::string name = place + "/flickerloom-frames-XXXXXX";
        // mkstemp writes the chosen name over the X's in place, so `name` is then the path to
        // unlink.
        descriptor = mkstemp(&name[0]);
        if (descriptor < 0) {
            error = "cannot make a temporary file for the frames in " + place + ": " + std::strerror(errno);
            return false;
        }
        unlink(name.c_str());
        return true;
    }

    // Frame i starts at byte i * total: at 100x50 a frame takes 20000 bytes and frame 3 starts at
    // 60000. The first frame sets the size for all, so the caller must check later ones before
    // adding them.
    bool append(const Frame& frame, std::string& error) {
        if (frames == 0) size = frame.size;
        const auto* bytes = frame.bytes();
        const auto total = static_cast<size_t>(size.pixelCount() * 4);
        size_t done = 0;
        while (done < total) {
            // A write may take only part of the bytes, so the loop goes on from `done`; a signal
            // that interrupts it before any byte is written just means another try.
            const ssize_t wrote = pwrite(descriptor, bytes + done, total - done,
                                         static_cast<off_t>(frames * total + done));
            if (wrote < 0 && errno == EINTR) continue;
            if (wrote <= 0) {
                error = "cannot keep the frames in " + place + " (set TMPDIR to a disk with room for " +
                        describeBytes((frames + 1) * total) + " or more): " + std::strerror(errno);
                return false;
            }
            done += static_cast<size_t>(wrote);
        }
        // Counted only once all its bytes are in, so a failed write leaves count() and the delays
        // in step.
        ++frames;
        delays.push_back(frame.delay);
        return true;
    }

    uint64_t count() const override { return frames; }
    int32_t delay(uint64_t index) const override { return delays[index]; }

    bool read(uint64_t index, uint8_t* pixels, std::string& error) const override {
        const auto total = static_cast<size_t>(size.pixelCount() * 4);
        size_t done = 0;
        while (done < total) {
            const ssize_t got =
                pread(descriptor, pixels + done, total - done, static_cast<off_t>(index * total + done));
            if (got < 0 && errno == EINTR) continue;
            // Zero means the file ended before the frame did. That sets no errno, hence the
            // message of its own.
            if (got <= 0) {
                error = "cannot read the frames back from " + place + ": " +
                        (got < 0 ? std::strerror(errno) : "the file is short");
                return false;
            }
            done += static_cast<size_t>(got);
        }
        return true;
    }

private:
    std::string place;
    int descriptor = -1;
    uint64_t frames = 0;
    std::vector<int32_t> delays;
    FrameSize size;
};

// Reads only the origin and size of `first`, so the caller need not keep the first frame's pixels.
bool checkSize(const Frame& frame, const Frame& first, std::string& error) {
    if (frame.size == first.size) return true;
    error = frame.origin + ": frame is " + describeSize(frame.size) + " but the first frame (" + first.origin +
            ") is " + describeSize(first.size) + "; all frames must have the same size";
    return false;
}

// The live line: which pass, at which lossy levels, how far.
class PassProgress {
public:
    explicit PassProgress(bool visible) : visible(visible) {}

    // Draws at most once every 100 ms within a pass, but always for a new pass and for its last
    // frame, so the line left on screen shows the full count.
    void show(const SizeBudgetProgress& progress) {
        if (!visible) return;
        const auto now = std::chrono::steady_clock::now();
        const bool newPass = progress.pass != pass;
        if (!newPass && progress.framesDone < progress.framesTotal && now - lastDrawn < std::chrono::milliseconds(100)) {
            return;
        }
        // Ends the line of the pass before, so that each pass keeps its own; `pass` is 0 until
        // something has been drawn.
        if (newPass && pass > 0) std::fputc('\n', stderr);
        pass = progress.pass;
        lastDrawn = now;
        std::string levels;
        for (int32_t level : progress.lossyLevels) levels += (levels.empty() ? "" : ",") + std::to_string(level);
        // The carriage return draws over the old line, and the escape code at the end clears what
        // a longer one left behind.
        std::fprintf(stderr, "\rflickerloom: pass %d, %s at --lossy %s: %llu/%llu frames\033[K", progress.pass,
                     progress.sample ? "a sample" : "the whole clip", levels.c_str(),
                     static_cast<unsigned long long>(progress.framesDone),
                     static_cast<unsigned long long>(progress.framesTotal));
        std::fflush(stderr);
    }

    // Moves off the live line, so that later messages start on a line of their own.
    void close() {
        if (visible && pass > 0) std::fputc('\n', stderr);
    }

private:
    bool visible;
    int pass = 0;
    std::chrono::steady_clock::time_point lastDrawn;
};

}  // namespace

std::string describeBytes(uint64_t bytes) {
    char text[32];
    if (bytes < 1000) {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    } else if (bytes < 1000 * 1000) {
        std::snprintf(text, sizeof text, "%.1f kB", bytes / 1e3);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB", bytes / 1e6);
    }
    return text;
}

// Splits the text after its leading digits and dots: "7.5M" gives "7.5" and "M", so 7500000. A
// sign, a space or an exponent falls into the suffix and is refused there. `bytes` is set only on
// success.
bool parseByteSize(const std::string& text, uint64_t& bytes) {
    size_t digits = 0;
    while (digits < text.size() && ((text[digits] >= '0' && text[digits] <= '9') || text[digits] == '.')) ++digits;
    const std::string number = text.substr(0, digits);
    const std::string suffix = text.substr(digits);
    double scale = 0;
    if (suffix.empty()) {
        scale = 1;
    } else if (suffix == "k") {
        scale = 1e3;
    } else if (suffix == "M") {
        scale = 1e6;
    } else if (suffix == "Ki") {
        scale = 1024;
    } else if (suffix == "Mi") {
        scale = 1024 * 1024;
    } else {
        return false;
    }
    // Refuses a missing number, a leading dot and a second dot.
    if (number.empty() || number[0] == '.' || number.find('.') != number.rfind('.')) return false;
    // A fraction only with a suffix: "1.5M", not "1.5" bytes.
    if (number.find('.') != std::string::npos && suffix.empty()) return false;
    errno = 0;
    char* end = nullptr;
    const double value = std::strtod(number.c_str(), &end);
    if (errno != 0 || *end != '\0') return false;
    // Rounded down to whole bytes, so "0.0001k" comes to 0 and is refused below.
    const double total = std::floor(value * scale);
    // Far beyond any GIF, and where a double stops holding whole numbers.
    if (!(total >= 1) || total > 9e15) return false;
    bytes = static_cast<uint64_t>(total);
    return true;
}

bool encodeWithinBudget(FrameSource& source, bool readAgain, const EncodeSettings& settings, uint64_t maxBytes,
                        unsigned threads, Output& output, bool showProgress, EncodeSummary& summary,
                        MaxSizeReport& report, std::string& error) {
    std::unique_ptr<SizeBudgetFrames> frames;
    FrameSize size;
    if (readAgain) {
        // Claimed now, read when a pass needs them; the first is read for
        // its size (a PNG's is in the file).
        std::vector<Frame> claimed;
        Frame frame;
        for (;;) {
            const FrameStatus status = source.claim(frame, error);
            if (status == FrameStatus::Failed) return false;
            if (status == FrameStatus::End) break;
            if (claimed.empty()) {
                if (!source.load(frame, error)) return false;
                size = frame.size;
                // Only the size was wanted; the pixels are loaded again when a pass reads this
                // frame.
                frame.releasePixels();
            }
            claimed.push_back(std::move(frame));
            // The old value was moved from, so the next claim starts with a clean Frame.
            frame = Frame();
        }
        if (claimed.empty()) {
            error = "no frames to encode";
            return false;
        }
        frames = std::make_unique<ReloadedFrames>(source, std::move(claimed), size);
    } else {
        auto stored = std::make_unique<StoredFrames>();
        if (!stored->open(error)) return false;
        Frame first;
        Frame frame;
        for (;;) {
            const FrameStatus status = source.next(frame, error);
            if (status == FrameStatus::Failed) return false;
            if (status == FrameStatus::End) break;
            if (stored->count() == 0) {
                // Only what checkSize() reads is kept, as `frame` is used again for the next one.
                first.origin = frame.origin;
                first.size = frame.size;
            } else if (!checkSize(frame, first, error)) {
                return false;
            }
            if (!stored->append(frame, error)) return false;
        }
        if (stored->count() == 0) {
            error = "no frames to encode";
            return false;
        }
        size = first.size;
        frames = std::move(stored);
        report.stored = true;
    }

    PassProgress progress(showProgress);
    SizeBudgetRequest request;
    request.maxBytes = maxBytes;
    request.width = size.width;
    request.height = size.height;
    request.threads = threads;
    // Applies the command's other settings to each encoder the search hands over. Both this and
    // the progress callback hold references, which stay good because the search is over before
    // this function returns.
    request.configure = [&settings](Flickerloom& encoder) { applySettings(encoder, settings); };
    request.progress = [&progress](const SizeBudgetProgress& shown) { progress.show(shown); };
    SizeBudgetResult result;
    const bool searched = encodeWithinSize(*frames, request, result, error);
    // Before the result is looked at, so that an error too is printed below the live line.
    progress.close();
    if (!searched) return false;

    // Filled in before the check for a fit, so the caller can also report on the smallest file
    // reached.
    report.fits = result.fits;
    report.bytes = result.bytes;
    report.psnr = result.psnr;
    report.lossy = result.rung.lossy;
    report.refine = result.rung.refine;
    report.passes = static_cast<int>(result.passes.size());
    if (!result.fits) {
        // Gives the budget both rounded and exact, as in "1.0 MB (1000000 bytes)", since rounding
        // could hide a narrow miss.
        error = "no setting fits in " + describeBytes(maxBytes) + " (" + std::to_string(maxBytes) +
                " bytes): the smallest file reached is " + describeBytes(result.bytes) + ", at --lossy " +
                std::to_string(result.rung.lossy) + "; fewer pixels (--width), fewer frames (--fps) or a " +
                "shorter clip (--start/--duration) would shrink it further";
        return false;
    }
    // The summary is filled only when a GIF fits, just before it is written.
    summary.frames = frames->count();
    summary.size = size;
    summary.bytes = result.gif.size();
    return output.write(result.gif.data(), result.gif.size(), error);
}
