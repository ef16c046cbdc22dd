#include "Encode.h"

#include "Output.h"
#include "Progress.h"
#include "encoder/Flickerloom.h"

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
    if (settings.transparent) encoder.setTransparent(kTransparencyOn | *settings.transparent);
    if (settings.dispose) encoder.setDispose(*settings.dispose);
}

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

}  // namespace

bool encode(FrameSource& source, const EncodeSettings& settings, Output& output, Progress& progress,
            EncodeSummary& summary, std::string& error) {
    Flickerloom encoder;
    applySettings(encoder, settings);
    encoder.start();

    Frame frame;
    std::string firstOrigin;
    for (;;) {
        const FrameStatus status = source.next(frame, error);
        if (status == FrameStatus::Failed) return false;
        if (status == FrameStatus::End) break;

        if (summary.frames == 0) {
            summary.size = frame.size;
            firstOrigin = frame.origin;
        } else if (frame.size != summary.size) {
            error = frame.origin + ": frame is " + describeSize(frame.size) + " but the first frame (" + firstOrigin +
                    ") is " + describeSize(summary.size) + "; all frames must have the same size";
            return false;
        }
        if (!encoder.addFrame(frame.pixels.data(), static_cast<uint32_t>(frame.size.pixelCount()), frame.size.width,
                              frame.size.height)) {
            error = frame.origin + ": the encoder refused the frame (out of memory?)";
            return false;
        }
        ++summary.frames;
        if (!drain(encoder, output, summary, error)) return false;
        progress.frameDone(summary.frames);
    }
    if (summary.frames == 0) {
        error = "no frames to encode";
        return false;
    }
    encoder.finish();
    return drain(encoder, output, summary, error);
}
