#include "Encode.h"

#include "FramePipeline.h"
#include "Output.h"
#include "Progress.h"
#include "encoder/Flickerloom.h"
#include "encoder/QuantizedFrame.h"

namespace {

// Set on every transparent colour. The encoder reads the value 0 as "no
// transparency" and leaves the top byte out of the colour match, so this is
// what lets pure black be chosen.
constexpr uint32_t kTransparencyOn = 0xFF000000u;

void applySettings(Flickerloom& encoder, const EncodeSettings& settings) {
    if (settings.delayMs) encoder.setDelay(*settings.delayMs);
    if (settings.framesPerSecond) encoder.setFrameRate(*settings.framesPerSecond);
    if (settings.repeat) encoder.setRepeat(*settings.repeat);
    encoder.setQuality(settings.quality);
    encoder.setRefine(settings.refine);
    encoder.setDither(static_cast<int32_t>(settings.dither.mode), settings.dither.strength);
    if (settings.transparent) encoder.setTransparent(kTransparencyOn | *settings.transparent);
    if (settings.dispose) encoder.setDispose(*settings.dispose);
}

// Checks each frame, in order, against the first, which fixes the size of all.
class SizeCheck {
public:
    bool accepts(const Frame& frame, std::string& error) {
        if (framesSeen++ == 0) {
            firstSize = frame.size;
            firstOrigin = frame.origin;
        } else if (frame.size != firstSize) {
            error = frame.origin + ": frame is " + describeSize(frame.size) + " but the first frame (" +
                    firstOrigin + ") is " + describeSize(firstSize) + "; all frames must have the same size";
            return false;
        }
        return true;
    }

private:
    uint64_t framesSeen = 0;
    FrameSize firstSize;
    std::string firstOrigin;
};

// Moves what the encoder has written so far to the output and empties its
// stream, so that memory holds one frame's bytes, not the whole GIF.
bool drain(Flickerloom& encoder, Output& output, EncodeSummary& summary, std::string& error) {
    std::stringstream& stream = *encoder.getStream();
    const std::string bytes = stream.str();
    stream.str("");
    stream.clear();
    summary.bytes += bytes.size();
    return output.write(bytes.data(), bytes.size(), error);
}

// After the encoder took (true) or refused `frame`.
bool frameWritten(bool added, const Frame& frame, Flickerloom& encoder, Output& output, Progress& progress,
                  EncodeSummary& summary, std::string& error) {
    if (!added) {
        error = frame.origin + ": the encoder refused the frame (out of memory?)";
        return false;
    }
    if (++summary.frames == 1) summary.size = frame.size;
    if (!drain(encoder, output, summary, error)) return false;
    progress.frameDone(summary.frames);
    return true;
}

bool encodeOnThisThread(FrameSource& source, Flickerloom& encoder, Output& output, Progress& progress,
                        EncodeSummary& summary, std::string& error) {
    Frame frame;
    SizeCheck sizeCheck;
    for (;;) {
        const FrameStatus status = source.next(frame, error);
        if (status != FrameStatus::Ready) return status == FrameStatus::End;
        if (!sizeCheck.accepts(frame, error)) return false;
        const bool added = encoder.addFrame(frame.bytes(), static_cast<uint32_t>(frame.size.pixelCount()),
                                            frame.size.width, frame.size.height);
        if (!frameWritten(added, frame, encoder, output, progress, summary, error)) return false;
    }
}

// Claims frames ahead while workers read and quantise them; writes each
// frame as soon as it and every frame before it are done. A frame's problem
// is reported once the frames before it are written, as on one thread.
bool encodeOnWorkers(FrameSource& source, unsigned threads, const EncodeSettings& settings, Flickerloom& encoder,
                     Output& output, Progress& progress, EncodeSummary& summary, std::string& error) {
    FramePipeline pipeline(source, threads, settings.quality, settings.refine, settings.dither);
    SizeCheck sizeCheck;
    FrameStatus claimed = FrameStatus::Ready;
    std::string claimError;
    for (;;) {
        while (claimed == FrameStatus::Ready && pipeline.wantsFrame()) {
            claimed = source.claim(pipeline.nextFrame(), claimError);
            if (claimed == FrameStatus::Ready) {
                pipeline.submit();
            } else {
                pipeline.noMoreFrames();
            }
        }
        if (pipeline.empty()) {
            error = claimError;
            return claimed == FrameStatus::End;
        }
        FramePipeline::Slot* waited = pipeline.waitForOldest(claimed == FrameStatus::Ready);
        if (!waited) continue;
        FramePipeline::Slot& oldest = *waited;
        if (!oldest.loaded) {
            error = oldest.loadError;
            return false;
        }
        if (!sizeCheck.accepts(oldest.frame, error)) return false;
        const bool added = encoder.addQuantizedFrame(oldest.quantized, oldest.frame.size.width,
                                                     oldest.frame.size.height);
        if (!frameWritten(added, oldest.frame, encoder, output, progress, summary, error)) return false;
        pipeline.release();
    }
}

}  // namespace

bool encode(FrameSource& source, const EncodeSettings& settings, unsigned threads, Output& output,
            Progress& progress, EncodeSummary& summary, std::string& error) {
    Flickerloom encoder;
    applySettings(encoder, settings);
    encoder.start();

    const bool encoded = threads <= 1
                             ? encodeOnThisThread(source, encoder, output, progress, summary, error)
                             : encodeOnWorkers(source, threads, settings, encoder, output, progress, summary, error);
    if (!encoded) return false;
    if (summary.frames == 0) {
        error = "no frames to encode";
        return false;
    }
    encoder.finish();
    return drain(encoder, output, summary, error);
}
