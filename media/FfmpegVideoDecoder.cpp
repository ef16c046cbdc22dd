/*
 * Decodes one video stream of a file through FFmpeg and hands out its frames with start and end
 * times in microseconds. open() picks the stream, opens its decoder, settles the output size and
 * the part to read, and seeks near its start. read() pulls frames from decodeNext() and stays one
 * frame behind, because a frame's end is known once the next one starts. convert() later scales a
 * handed-over picture to ARGB bytes without touching the decoder's state. FFmpeg's log lines go to
 * two strings shared by the whole process, which open() empties first and the error texts draw on.
 */
#include "VideoDecoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/error.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <mutex>

namespace {

// The time base of the times handed out; av_rescale_q converts to it. A timestamp of 180000 in a
// 1/90000 base becomes 2000000.
constexpr AVRational kMicroseconds{1, 1000000};
// A frame's length when neither the file nor its rate says: 25 fps, the
// rate FFmpeg gives still images and sequences.
constexpr int64_t kFallbackFrameMicroseconds = 40000;

// FFmpeg's libraries report their own details (say "moov atom not found")
// through their log. They are kept, not printed, so that a failure is one
// line that names the file and says why, the detail included.
// Demuxers tell of a file that ends inside a frame only as a warning, and
// then end the stream as if the file were whole.
std::mutex logMutex;
// The newest line of error level, until takeLastLogged() empties it. Guarded by logMutex.
std::string lastLogged;
// Kept apart from lastLogged so that later errors do not overwrite it before decodeNext() looks at
// it at the end of the file.
std::string cutShortWarning;

// The search heeds case, hence both spellings of the last word; the cut stem matches "truncated"
// as well as "truncating".
bool tellsOfACut(const std::string& line) {
    for (const char* words : {"ended prematurely", "partial file", "truncat", "Truncat"}) {
        if (line.find(words) != std::string::npos) return true;
    }
    return false;
}

// The log callback. FFmpeg may call it from its decoding threads, so the shared strings are
// written under the lock, while the text is formatted outside it.
void keepLastError(void*, int level, const char* format, va_list arguments) {
    // FFmpeg's levels are numbered downwards with severity, so this drops info, verbose and debug
    // lines.
    if (level > AV_LOG_WARNING) return;
    char text[512];
    // A longer message is cut to 511 characters and still ends in a null.
    std::vsnprintf(text, sizeof text, format, arguments);
    std::string line(text);
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ' || line.back() == '.')) line.pop_back();
    if (line.empty()) return;
    const std::lock_guard<std::mutex> lock(logMutex);
    // An error that also speaks of a cut lands in both strings.
    if (tellsOfACut(line)) cutShortWarning = line;
    if (level <= AV_LOG_ERROR) lastLogged = line;
}

// Swapping with an empty string hands the warning out once, so it is not held against the next
// file.
std::string takeCutShortWarning() {
    const std::lock_guard<std::mutex> lock(logMutex);
    std::string line;
    line.swap(cutShortWarning);
    return line;
}

// The callback belongs to the whole process, so it is set once however many decoders are opened.
void keepLibraryLog() {
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_callback(keepLastError); });
}

std::string takeLastLogged() {
    const std::lock_guard<std::mutex> lock(logMutex);
    std::string line;
    line.swap(lastLogged);
    return line;
}

// av_strerror's text with the library's own detail, when there is one.
std::string describe(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    std::string reason = text;
    // The text follows a colon inside a sentence, so "No such file" becomes "no such file". The
    // cast is needed because tolower is undefined for negative char values.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    // Taking the detail empties it, so a second call for the same failure would give the bare
    // text.
    const std::string detail = takeLastLogged();
    if (!detail.empty()) reason += " (" + detail + ")";
    return reason;
}

// Tells errors of the path or the disk from errors of the contents; open() words its message by
// it.
bool isSystemError(int code) {
    return code == AVERROR(ENOENT) || code == AVERROR(EACCES) || code == AVERROR(EISDIR) || code == AVERROR(EIO) ||
           code == AVERROR(EPERM);
}

// FFmpeg's freeing functions take the address of a pointer and null it. In these deleters that is
// the parameter's own copy, which is enough, as unique_ptr gives up its pointer itself.
struct FormatCloser {
    void operator()(AVFormatContext* context) const { avformat_close_input(&context); }
};
struct CodecCloser {
    void operator()(AVCodecContext* context) const { avcodec_free_context(&context); }
};
struct PacketFreer {
    void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct FrameFreer {
    void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};

}  // namespace

// A decoded frame still in its source pixel format and size. width and height are the size
// convert() scales it to, and number, counted from 1, names it in error messages.
struct VideoPicture {
    std::unique_ptr<AVFrame, FrameFreer> frame;
    uint32_t width = 0;
    uint32_t height = 0;
    uint64_t number = 0;
};

// The FFmpeg-backed decoder behind VideoReader.
class FfmpegVideoDecoder final : public VideoDecoder {
public:
    bool open(const std::string& path, const VideoOptions& options, std::string& error) override;
    uint32_t width() const override;
    uint32_t height() const override;
    std::optional<double> duration() const override;
    std::optional<uint64_t> frameCount() const override;
    VideoStatus read(VideoFrame& frame, std::string& error) override;
    static bool convert(const VideoPicture& picture, std::vector<uint8_t>& pixels, std::string& error);

private:
    struct State;
    std::unique_ptr<State> state;
};

// Members are destroyed in reverse order, so the codec context goes before the format context
// whose stream it was set up from.
struct FfmpegVideoDecoder::State {
    std::unique_ptr<AVFormatContext, FormatCloser> format;
    std::unique_ptr<AVCodecContext, CodecCloser> codec;
    // This and the two frames may be null when memory runs out; open() checks them before anything
    // uses them.
    std::unique_ptr<AVPacket, PacketFreer> packet{av_packet_alloc()};
    std::unique_ptr<AVFrame, FrameFreer> decoded{av_frame_alloc()};
    // The frame decoded last, held until the next one says when it ends.
    std::unique_ptr<AVFrame, FrameFreer> held{av_frame_alloc()};
    // True while held contains a frame not yet handed over; the other held values count only then.
    bool holding = false;
    int64_t heldStart = 0;
    int64_t heldLength = 0;
    uint64_t heldNumber = 0;
    // Points into format, which owns it.
    AVStream* stream = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    // In the stream's own time base, unlike the microsecond values around it.
    int64_t streamStart = 0;
    int64_t frameLength = kFallbackFrameMicroseconds;
    // trimStart and trimEnd are counted from the stream's start. The end is exclusive: a frame
    // starting exactly at trimEnd is not shown.
    int64_t trimStart = 0;
    std::optional<int64_t> trimEnd;
    std::optional<double> seconds;
    std::optional<uint64_t> frames;
    bool finished = false;
    // Includes frames dropped before trimStart; after a seek it counts from where decoding
    // resumed.
    uint64_t framesDecoded = 0;
    int64_t packetsRead = 0;
    // No seek was made, so every packet of the stream passes.
    bool readFromTheStart = true;
    // The start of the previous frame, from which startOf() reckons a frame without a timestamp.
    int64_t lastStart = 0;

    enum class Decoded { Frame, End, Failed };
    // The count covers finished frames, so with 41 decoded the failing one is called frame 42.
    std::string cannotDecode(int code) const {
        return "frame " + std::to_string(framesDecoded + 1) + " cannot be decoded: " + describe(code) +
               "; the file is damaged or cut short";
    }
    Decoded decodeNext(std::string& error);
    int64_t startOf(const AVFrame& frame) const;
    // Hands the held frame over, from `start` to `end`.
    void handOver(VideoFrame& frame, int64_t start, int64_t end);
};

// Until open() has succeeded there is no state, and these four answer zero or nothing.
uint32_t FfmpegVideoDecoder::width() const { return state ? state->width : 0; }
uint32_t FfmpegVideoDecoder::height() const { return state ? state->height : 0; }
std::optional<double> FfmpegVideoDecoder::duration() const { return state ? state->seconds : std::nullopt; }
std::optional<uint64_t> FfmpegVideoDecoder::frameCount() const { return state ? state->frames : std::nullopt; }

// Everything is built in a local State and moved into place at the very end, so a failed open
// releases what it made and leaves the member as it was.
bool FfmpegVideoDecoder::open(const std::string& path, const VideoOptions& options, std::string& error) {
    keepLibraryLog();
    takeLastLogged();
    takeCutShortWarning();
    auto opened = std::make_unique<State>();
    State& s = *opened;
    if (!s.packet || !s.decoded || !s.held) {
        error = "out of memory";
        return false;
    }

    // A plain pointer at first, because avformat_open_input frees the context itself when it
    // fails; the owner takes it after success.
    AVFormatContext* format = nullptr;
    int code = avformat_open_input(&format, path.c_str(), nullptr, nullptr);
    if (code < 0) {
        error = isSystemError(code) ? "cannot open: " + describe(code)
                                    : "not a video or image that FFmpeg can read, or damaged or cut short: " +
                                          describe(code);
        return false;
    }
    s.format.reset(format);
    code = avformat_find_stream_info(format, nullptr);
    if (code < 0) {
        error = "damaged: its streams cannot be read: " + describe(code);
        return false;
    }

    const AVCodec* decoder = nullptr;
    // -1 lets FFmpeg choose the best video stream.
    const int wanted = options.stream.value_or(-1);
    if (options.stream && (*options.stream < 0 || static_cast<unsigned>(*options.stream) >= format->nb_streams)) {
        error = "has no stream " + std::to_string(*options.stream) + " (it has " +
                std::to_string(format->nb_streams) + ", counted from 0)";
        return false;
    }
    // Without this, a file with no streams at all would be reported as merely lacking video.
    if (format->nb_streams == 0) {
        const std::string detail = takeLastLogged();
        error = "damaged or cut short: no streams can be found in it" + (detail.empty() ? "" : " (" + detail + ")");
        return false;
    }
    // On success the result is the stream's index. Asking for the decoder too makes a stream
    // without one fail here, not later.
    code = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, wanted, -1, &decoder, 0);
    if (code == AVERROR_STREAM_NOT_FOUND) {
        error = options.stream ? "stream " + std::to_string(*options.stream) + " is not a video stream"
                               : "has no video stream";
        // The message needs no detail, so the logged line is dropped lest it attach itself to a
        // later error.
        takeLastLogged();
        return false;
    }
    if (code < 0) {
        // The stream itself is found without asking for its decoder.
        const int found = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, wanted, -1, nullptr, 0);
        const AVCodecDescriptor* codecName =
            found >= 0 ? avcodec_descriptor_get(format->streams[found]->codecpar->codec_id) : nullptr;
        error = "this FFmpeg has no decoder for its video" +
                std::string(codecName ? " (" + std::string(codecName->name) + ")" : "") + ": " + describe(code);
        return false;
    }
    s.stream = format->streams[code];
    AVStream& stream = *s.stream;

    s.codec.reset(avcodec_alloc_context3(decoder));
    // The decoder needs the stream's size and extra data before it is opened.
    if (!s.codec || avcodec_parameters_to_context(s.codec.get(), stream.codecpar) < 0) {
        error = "out of memory";
        return false;
    }
    s.codec->pkt_timebase = stream.time_base;
    // As many decoding threads as FFmpeg finds cores for.
    s.codec->thread_count = 0;
    code = avcodec_open2(s.codec.get(), decoder, nullptr);
    if (code < 0) {
        error = "its video (" + std::string(decoder->name) + ") cannot be decoded: " + describe(code);
        return false;
    }

    const uint32_t sourceWidth = static_cast<uint32_t>(std::max(stream.codecpar->width, 0));
    const uint32_t sourceHeight = static_cast<uint32_t>(std::max(stream.codecpar->height, 0));
    if (sourceWidth == 0 || sourceHeight == 0) {
        error = "its video (" + std::string(decoder->name) +
                ") gives no frame size: this FFmpeg cannot decode it, or the file is damaged";
        return false;
    }
    AVRational aspect = av_guess_sample_aspect_ratio(format, &stream, nullptr);
    // An unknown ratio comes as 0, so pixels are then taken as square. For 720x576 with 16:15
    // pixels the shape below is 11520 / 8640, or 4:3.
    if (aspect.num <= 0 || aspect.den <= 0) aspect = AVRational{1, 1};
    // The picture's shape: width over height as shown.
    const double shape = double(sourceWidth) * aspect.num / (double(sourceHeight) * aspect.den);
    s.width = options.width ? options.width : sourceWidth;
    s.height = options.height ? options.height : sourceHeight;
    // With one side given the other follows from the shape: width 320 at 4:3 gives height 240. The
    // floor of 1 keeps a very flat picture from rounding to nothing. With neither given the stored
    // size stays, whatever the pixel aspect.
    if (options.width && !options.height) {
        s.height = static_cast<uint32_t>(std::max(1.0, std::round(options.width / shape)));
    } else if (options.height && !options.width) {
        s.width = static_cast<uint32_t>(std::max(1.0, std::round(options.height * shape)));
    }

    // Streams need not start at 0; startOf() subtracts this so that times count from the stream's
    // start.
    s.streamStart = stream.start_time != AV_NOPTS_VALUE ? stream.start_time : 0;
    const AVRational rate = av_guess_frame_rate(format, &stream, nullptr);
    // The inverse of the rate is one frame's length: 30000/1001 gives 33367 microseconds.
    if (rate.num > 0 && rate.den > 0) s.frameLength = av_rescale_q(1, av_inv_q(rate), kMicroseconds);
    // A rate above two million a second rounds to 0, and the frame count below divides by this
    // value.
    if (s.frameLength <= 0) s.frameLength = kFallbackFrameMicroseconds;

    s.trimStart = static_cast<int64_t>(std::llround(options.start * 1e6));
    if (options.duration) s.trimEnd = s.trimStart + static_cast<int64_t>(std::llround(*options.duration * 1e6));

    std::optional<int64_t> length;
    // The stream's own length comes first, as the container's may be that of a longer audio track.
    if (stream.duration != AV_NOPTS_VALUE && stream.duration > 0) {
        length = av_rescale_q(stream.duration, stream.time_base, kMicroseconds);
    } else if (format->duration != AV_NOPTS_VALUE && format->duration > 0) {
        length = av_rescale_q(format->duration, AVRational{1, AV_TIME_BASE}, kMicroseconds);
    }
    if (length) {
        // For a 10 s file read from 4 s for 3 s, until is 7 s and seconds is 3; at 40000
        // microseconds a frame that makes 75 frames.
        const int64_t until = s.trimEnd ? std::min(*s.trimEnd, *length) : *length;
        s.seconds = std::max<int64_t>(until - s.trimStart, 0) / 1e6;
        const bool whole = s.trimStart == 0 && !s.trimEnd;
        // nb_frames counts the entire stream and is 0 when unknown, so a trimmed read, or a file
        // without it, gets an estimate from the length.
        if (whole && stream.nb_frames > 0) {
            s.frames = static_cast<uint64_t>(stream.nb_frames);
        } else {
            s.frames = static_cast<uint64_t>(std::llround(*s.seconds * 1e6 / double(s.frameLength)));
        }
    }

    // Straight to the last key frame before the start, where the file
    // allows; frames before the start are decoded and dropped.
    if (s.trimStart > 0) {
        // After a seek fewer packets pass than the index counts, so decodeNext() must not compare
        // the two.
        s.readFromTheStart = false;
        // The seek wants the stream's own units: 2 s in a 1/90000 base is 180000, plus
        // streamStart.
        const int64_t target = s.streamStart + av_rescale_q(s.trimStart, kMicroseconds, stream.time_base);
        // Backward, because a key frame after the target would lose the frames between. If that
        // fails, the stream's start is tried, and read() drops what comes too early.
        if (av_seek_frame(format, stream.index, target, AVSEEK_FLAG_BACKWARD) < 0) {
            av_seek_frame(format, stream.index, s.streamStart, AVSEEK_FLAG_BACKWARD);
        }
        // A failed seek is not reported, so its log line must not turn up in a later error.
        takeLastLogged();
    }
    state = std::move(opened);
    return true;
}

// Leaves the next frame in decoded. The decoder is emptied before it is fed: a packet is read only
// once it answers EAGAIN, so it has room for that packet.
FfmpegVideoDecoder::State::Decoded FfmpegVideoDecoder::State::decodeNext(std::string& error) {
    for (;;) {
        int code = avcodec_receive_frame(codec.get(), decoded.get());
        if (code == 0) return Decoded::Frame;
        // Comes after the null packet below has been sent and the frames held back for reordering
        // or threading have been returned.
        if (code == AVERROR_EOF) return Decoded::End;
        if (code != AVERROR(EAGAIN)) {
            error = cannotDecode(code);
            return Decoded::Failed;
        }
        code = av_read_frame(format.get(), packet.get());
        // Both checks for a cut file run before the decoder is drained. With 100 frames in the
        // index and 97 packets read, the first one fails.
        if (code == AVERROR_EOF) {
            // The file's index counts the frames it should hold.
            if (readFromTheStart && stream->nb_frames > 0 && packetsRead < stream->nb_frames) {
                error = "ends early: it holds " + std::to_string(packetsRead) + " of its " +
                        std::to_string(stream->nb_frames) + " frames, so it is cut short or damaged";
                return Decoded::Failed;
            }
            const std::string cut = takeCutShortWarning();
            if (!cut.empty()) {
                error = "ends inside frame " + std::to_string(packetsRead + 1) + ", so it is cut short or damaged (" +
                        cut + ")";
                return Decoded::Failed;
            }
            // Every packet is sent: the decoder gives back the frames it holds.
            avcodec_send_packet(codec.get(), nullptr);
            continue;
        }
        if (code < 0) {
            error = "cannot be read after frame " + std::to_string(framesDecoded) + ": " + describe(code) +
                    "; the file is damaged or cut short";
            return Decoded::Failed;
        }
        // Packets of audio and other streams are released here, as the next av_read_frame would
        // overwrite the packet without freeing its data.
        if (packet->stream_index != stream->index) {
            av_packet_unref(packet.get());
            continue;
        }
        ++packetsRead;
        code = avcodec_send_packet(codec.get(), packet.get());
        // The decoder keeps its own reference to the data, so the packet can be released whether
        // or not sending worked.
        av_packet_unref(packet.get());
        if (code < 0 && code != AVERROR(EAGAIN)) {
            error = cannotDecode(code);
            return Decoded::Failed;
        }
    }
}

// Moves the held frame into a new picture and leaves held blank. read() must call it before it
// changes heldNumber, which still has to be this frame's.
void FfmpegVideoDecoder::State::handOver(VideoFrame& frame, int64_t start, int64_t end) {
    auto picture = std::make_shared<VideoPicture>();
    picture->frame.reset(av_frame_alloc());
    picture->width = width;
    picture->height = height;
    picture->number = heldNumber;
    if (picture->frame) av_frame_move_ref(picture->frame.get(), held.get());
    frame.width = width;
    frame.height = height;
    // A frame already showing when the part begins is cut to it: 980000 to 1020000 with trimStart
    // 1000000 becomes 1000000 to 1020000. The next line keeps the end from falling before the
    // start when timestamps run backwards.
    frame.start = std::max(start, trimStart);
    frame.end = std::max(end, frame.start);
    frame.picture = std::move(picture);
}

// Relies on read() having counted this frame already, so framesDecoded above 1 means there is a
// previous start to build on.
int64_t FfmpegVideoDecoder::State::startOf(const AVFrame& frame) const {
    int64_t timestamp = frame.best_effort_timestamp;
    if (timestamp == AV_NOPTS_VALUE) timestamp = frame.pts;
    if (timestamp == AV_NOPTS_VALUE) return framesDecoded > 1 ? lastStart + frameLength : 0;
    // With a stream start of 9000 and a 1/90000 base, timestamp 189000 gives 2000000.
    return av_rescale_q(timestamp - streamStart, stream->time_base, kMicroseconds);
}

namespace {

// Each thread converts with its own scaler, kept from frame to frame.
struct ThreadScaler {
    SwsContext* context = nullptr;
    ~ThreadScaler() { sws_freeContext(context); }
};

}  // namespace

// Uses just the picture and this thread's scaler, so several threads may convert different
// pictures at once. pixels gets rows of four bytes a pixel, A, R, G, B, without padding.
bool FfmpegVideoDecoder::convert(const VideoPicture& picture, std::vector<uint8_t>& pixels, std::string& error) {
    thread_local ThreadScaler scaler;
    const AVFrame& frame = *picture.frame;
    const int toWidth = static_cast<int>(picture.width);
    const int toHeight = static_cast<int>(picture.height);
    // The area filter averages every source pixel into a smaller frame;
    // bicubic, what ffmpeg uses by default, when converting or enlarging,
    // so that frames come as `ffmpeg -pix_fmt argb` gives them.
    const bool shrinking = toWidth < frame.width || toHeight < frame.height;
    // Returns the same scaler while sizes, format and filter stay the same, which saves setting it
    // up for each frame.
    SwsContext* next = sws_getCachedContext(scaler.context, frame.width, frame.height,
                                            static_cast<AVPixelFormat>(frame.format), toWidth, toHeight,
                                            AV_PIX_FMT_ARGB, shrinking ? SWS_AREA : SWS_BICUBIC, nullptr, nullptr,
                                            nullptr);
    if (!next) {
        const char* name = av_get_pix_fmt_name(static_cast<AVPixelFormat>(frame.format));
        error = "frame " + std::to_string(picture.number) + " cannot be converted to RGB (from " +
                std::string(name ? name : "an unknown pixel format") + ")";
        return false;
    }
    scaler.context = next;
    // The colour matrix and range the frame says it was made with, as
    // ffmpeg's scale filter takes them.
    int* inverse = nullptr;
    int* table = nullptr;
    int sourceFull = 0, targetFull = 0, brightness = 0, contrast = 0, saturation = 0;
    // A negative answer means the scaler has no such settings for this conversion, and its
    // defaults stay.
    if (sws_getColorspaceDetails(next, &inverse, &sourceFull, &table, &targetFull, &brightness, &contrast,
                                 &saturation) >= 0) {
        int space = frame.colorspace;
        if (space < 1 || space > 10 || space == 8) space = AVCOL_SPC_BT470BG;
        const int* coefficients = sws_getCoefficients(space);
        // When the frame does not state its range, the scaler's own value for the pixel format is
        // kept.
        if (frame.color_range != AVCOL_RANGE_UNSPECIFIED) sourceFull = frame.color_range == AVCOL_RANGE_JPEG;
        // Matrix and source range are replaced; target range, brightness, contrast and saturation
        // go back as they were read.
        sws_setColorspaceDetails(next, coefficients, sourceFull, coefficients, targetFull, brightness, contrast,
                                 saturation);
    }
    // Starting from size_t makes the product 64 bits wide on 64-bit platforms; 40000 x 40000 x 4
    // would not fit in 32.
    pixels.resize(size_t{picture.width} * picture.height * 4);
    // ARGB is a packed format, so the first plane holds everything.
    uint8_t* planes[4] = {pixels.data(), nullptr, nullptr, nullptr};
    int strides[4] = {toWidth * 4, 0, 0, 0};
    sws_scale(next, frame.data, frame.linesize, 0, frame.height, planes, strides);
    return true;
}

// For frames at 0, 40000 and 80000 the first call decodes two, returns 0 to 40000 and holds the
// second. With trimStart 100000 the frames at 0 and 40000 are dropped, and the one at 80000 is
// returned starting at 100000.
VideoStatus FfmpegVideoDecoder::read(VideoFrame& frame, std::string& error) {
    if (!state) {
        error = "not open";
        return VideoStatus::Failed;
    }
    State& s = *state;
    while (!s.finished) {
        const State::Decoded got = s.decodeNext(error);
        if (got == State::Decoded::Failed) return VideoStatus::Failed;
        if (got == State::Decoded::End) {
            s.finished = true;
            break;
        }
        // Must come before startOf(), which reads the count.
        ++s.framesDecoded;
        const int64_t start = s.startOf(*s.decoded);
        const int64_t length = s.decoded->pkt_duration > 0
                                   ? av_rescale_q(s.decoded->pkt_duration, s.stream->time_base, kMicroseconds)
                                   : s.frameLength;
        s.lastStart = start;
        // This frame lies past the part and serves to tell when the held one ends. With trimEnd
        // 100000, a held start of 80000 and this start at 120000, the held length becomes 40000
        // and the end is clipped to 100000 below.
        if (s.trimEnd && start >= *s.trimEnd) {
            if (s.holding) s.heldLength = start - s.heldStart;
            s.finished = true;
            av_frame_unref(s.decoded.get());
            break;
        }
        // Remembered because the held values are overwritten before the return that depends on
        // them.
        const bool heldBefore = s.holding;
        const int64_t heldStart = s.heldStart;
        // The frame held until now ends where this one starts.
        if (heldBefore && start > s.trimStart) s.handOver(frame, heldStart, start);
        // Blank already if the frame was handed over; otherwise this releases one that ended by
        // trimStart. av_frame_move_ref needs a blank target.
        av_frame_unref(s.held.get());
        av_frame_move_ref(s.held.get(), s.decoded.get());
        s.holding = true;
        s.heldNumber = s.framesDecoded;
        s.heldStart = start;
        s.heldLength = length;
        // Returning waits until the new frame is held, or that frame would be lost.
        if (heldBefore && start > s.trimStart) return VideoStatus::Frame;
    }
    // Nothing held means failure if no frame was ever decoded, and otherwise the plain end: the
    // last was handed over, or the first one already lay past trimEnd.
    if (!s.holding) {
        if (s.framesDecoded == 0) {
            error = "holds no video frames that can be decoded";
            takeLastLogged();
            return VideoStatus::Failed;
        }
        return VideoStatus::End;
    }
    // Makes the call after this one answer End.
    s.holding = false;
    // The last frame lasts as long as the file says, to the end of the part read.
    int64_t end = s.heldStart + s.heldLength;
    if (s.trimEnd) end = std::min(end, *s.trimEnd);
    // When the part begins after the video has ended, the last frame is not shown and there is
    // nothing to return.
    if (end <= s.trimStart) return VideoStatus::End;
    s.handOver(frame, s.heldStart, end);
    return VideoStatus::Frame;
}

// C linkage and default visibility keep this name findable when the code is loaded as a shared
// library. The table is built once and lasts as long as the library; the decoder its function
// creates belongs to the caller.
extern "C" __attribute__((visibility("default"))) const VideoModule* flickerloom_video_module() {
    static const VideoModule module{kVideoModuleVersion, []() -> VideoDecoder* { return new FfmpegVideoDecoder; },
                                    &FfmpegVideoDecoder::convert};
    return &module;
}
