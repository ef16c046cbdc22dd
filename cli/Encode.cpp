#include "Encode.h"

#include <cstdio>

#include "FramePipeline.h"
#include "OptimizePipeline.h"
#include "Output.h"
#include "Progress.h"
#include "encoder/Flickerloom.h"
#include "encoder/FramePlanner.h"
#include "encoder/QuantizedFrame.h"

namespace {

// Set on every transparent colour. The encoder reads the value 0 as "no
// transparency" and leaves the top byte out of the colour match, so this is
// what lets pure black be chosen.
constexpr uint32_t kTransparencyOn = 0xFF000000u;

bool optimizing(const EncodeSettings& settings) { return settings.optimize || settings.lossy > 0 || settings.alpha; }

// Checks each frame, in order, against the first, which fixes the size of all.
// Says once when alpha is ignored: a user with a transparent sprite should
// know why it comes out opaque.
class SizeCheck {
public:
    explicit SizeCheck(bool alphaUsed = false) : alphaNoted(alphaUsed) {}

    bool accepts(const Frame& frame, std::string& error) {
        if (!alphaNoted && frame.hasAlpha) {
            alphaNoted = true;
            std::fprintf(stderr, "flickerloom: %s has transparent pixels; they are encoded opaque unless --alpha is "
                         "given\n", frame.origin.c_str());
        }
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
    bool alphaNoted;
    uint64_t framesSeen = 0;
    FrameSize firstSize;
    std::string firstOrigin;
};

// A frame that carries its own delay sets it before it is written.
void applyFrameDelay(Flickerloom& encoder, const Frame& frame) {
    if (frame.delay >= 0) encoder.setDelay(frame.delay * 10);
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

// After the encoder took (true) or refused `frame`; `holdsTransparent`
// says whether the frame has the transparent colour, if one is set.
bool frameWritten(bool added, const Frame& frame, bool holdsTransparent, Flickerloom& encoder, Output& output,
                  Progress& progress, EncodeSummary& summary, std::string& error) {
    if (!added) {
        error = frame.origin + ": the encoder refused the frame (out of memory?)";
        return false;
    }
    if (++summary.frames == 1) summary.size = frame.size;
    if (!holdsTransparent && summary.firstFrameWithoutTransparent.empty()) {
        summary.firstFrameWithoutTransparent = frame.origin;
    }
    if (!drain(encoder, output, summary, error)) return false;
    progress.frameDone(summary.frames);
    return true;
}

bool encodeOnThisThread(FrameSource& source, const EncodeSettings& settings, Flickerloom& encoder, Output& output,
                        Progress& progress, EncodeSummary& summary, std::string& error) {
    Frame frame;
    SizeCheck sizeCheck(settings.alpha);
    for (;;) {
        const FrameStatus status = source.next(frame, error);
        if (status != FrameStatus::Ready) return status == FrameStatus::End;
        if (!sizeCheck.accepts(frame, error)) return false;
        // The optimising mode makes exactly that colour transparent.
        const bool holdsTransparent =
            optimizing(settings) || !settings.transparent || frameHoldsColour(frame, *settings.transparent);
        applyFrameDelay(encoder, frame);
        const bool added = encoder.addFrame(frame.bytes(), static_cast<uint32_t>(frame.size.pixelCount()),
                                            frame.size.width, frame.size.height);
        if (!frameWritten(added, frame, holdsTransparent, encoder, output, progress, summary, error)) return false;
    }
}

// Claims frames ahead while a pipeline's workers read and work on them;
// writes each frame with `add` as soon as it and every frame before it are
// done. A frame's problem is reported once the frames before it are written,
// as on one thread.
template <typename Pipeline, typename Add, typename HoldsTransparent>
bool runPipeline(FrameSource& source, Pipeline& pipeline, SizeCheck& sizeCheck, Add add,
                 HoldsTransparent holdsTransparent, Flickerloom& encoder, Output& output, Progress& progress,
                 EncodeSummary& summary, std::string& error) {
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
        auto* waited = pipeline.waitForOldest(claimed == FrameStatus::Ready);
        if (!waited) continue;
        auto& oldest = *waited;
        if (!oldest.loaded) {
            error = oldest.loadError;
            return false;
        }
        if (!sizeCheck.accepts(oldest.frame, error)) return false;
        applyFrameDelay(encoder, oldest.frame);
        if (!frameWritten(add(oldest), oldest.frame, holdsTransparent(oldest), encoder, output, progress, summary,
                          error)) {
            return false;
        }
        pipeline.release();
    }
}

bool encodeOnWorkers(FrameSource& source, unsigned threads, const EncodeSettings& settings, Flickerloom& encoder,
                     Output& output, Progress& progress, EncodeSummary& summary, std::string& error) {
    FramePipeline pipeline(source, threads, settings.quality, settings.refine, settings.transparent,
                           settings.dither);
    SizeCheck sizeCheck(settings.alpha);
    const auto add = [&](FramePipeline::Slot& slot) {
        return encoder.addQuantizedFrame(slot.quantized, slot.frame.size.width, slot.frame.size.height);
    };
    const auto holdsTransparent = [](const FramePipeline::Slot& slot) { return slot.holdsColourSought; };
    return runPipeline(source, pipeline, sizeCheck, add, holdsTransparent, encoder, output, progress, summary, error);
}

// The optimising mode: the first frame on this thread, then workers analyse
// frames against the frame before them while this thread writes them in
// order (OptimizePipeline.h).
bool encodeOptimizedOnWorkers(FrameSource& source, unsigned threads, const EncodeSettings& settings,
                              Flickerloom& encoder, Output& output, Progress& progress, EncodeSummary& summary,
                              std::string& error) {
    Frame first;
    SizeCheck sizeCheck(settings.alpha);
    const FrameStatus status = source.next(first, error);
    if (status != FrameStatus::Ready) return status == FrameStatus::End;
    if (!sizeCheck.accepts(first, error)) return false;
    applyFrameDelay(encoder, first);
    const bool added = encoder.addFrame(first.bytes(), static_cast<uint32_t>(first.size.pixelCount()),
                                        first.size.width, first.size.height);
    if (!frameWritten(added, first, true, encoder, output, progress, summary, error)) return false;
    const FrameAnalyzer* analyzer = encoder.frameAnalyzer();
    if (!analyzer) {
        error = first.origin + ": the encoder refused the frame";
        return false;
    }
    std::vector<uint32_t> firstScreen(static_cast<size_t>(first.size.pixelCount()));
    hostToScreenPixels(first.bytes(), firstScreen.size(), analyzer->settings(), firstScreen.data());
    first.releasePixels();

    OptimizePipeline pipeline(source, threads, *analyzer, std::move(firstScreen));
    // Frames settled by the plan are coded on threads of their own, as many
    // at once as there are workers, and written in order.
    SettledFrameCoder coder;
    std::vector<SettledFrame> settled;
    std::string writeError;
    const auto writeCoded = [&](size_t keep) {
        while (coder.pending() > keep) {
            const std::string bytes = coder.takeOldest();
            summary.bytes += bytes.size();
            if (!output.write(bytes.data(), bytes.size(), writeError)) return false;
        }
        return true;
    };
    const auto add = [&](OptimizePipeline::Slot& slot) {
        settled.clear();
        if (!slot.analysed || !encoder.addAnalysedFrame(slot.screen.data(), slot.analysis, slot.frame.size.width,
                                                        slot.frame.size.height, &settled)) {
            return false;
        }
        for (SettledFrame& frame : settled) coder.add(std::move(frame));
        return writeCoded(threads);
    };
    // The optimising mode makes exactly that colour transparent.
    const auto holdsTransparent = [](const OptimizePipeline::Slot&) { return true; };
    const bool encoded =
        runPipeline(source, pipeline, sizeCheck, add, holdsTransparent, encoder, output, progress, summary, error);
    if (encoded) {
        settled.clear();
        encoder.heldFrame(settled);
        for (SettledFrame& frame : settled) coder.add(std::move(frame));
    }
    if (!writeCoded(0) || !writeError.empty()) {
        error = writeError;
        return false;
    }
    return encoded;
}

}  // namespace

void applySettings(Flickerloom& encoder, const EncodeSettings& settings) {
    if (settings.delayMs) encoder.setDelay(*settings.delayMs);
    if (settings.framesPerSecond) encoder.setFrameRate(*settings.framesPerSecond);
    if (settings.repeat) encoder.setRepeat(*settings.repeat);
    encoder.setQuality(settings.quality);
    encoder.setRefine(settings.refine);
    encoder.setDither(static_cast<int32_t>(settings.dither.mode), settings.dither.strength);
    if (settings.transparent) encoder.setTransparent(kTransparencyOn | *settings.transparent);
    if (settings.dispose) encoder.setDispose(*settings.dispose);
    encoder.setOptimize(settings.optimize);
    encoder.setLossy(settings.lossy);
    encoder.setAlpha(settings.alpha);
}

bool encode(FrameSource& source, const EncodeSettings& settings, unsigned threads, Output& output,
            Progress& progress, EncodeSummary& summary, std::string& error) {
    Flickerloom encoder;
    applySettings(encoder, settings);
    encoder.start();

    bool encoded = false;
    if (threads <= 1) {
        encoded = encodeOnThisThread(source, settings, encoder, output, progress, summary, error);
    } else if (optimizing(settings)) {
        encoded = encodeOptimizedOnWorkers(source, threads, settings, encoder, output, progress, summary, error);
    } else {
        encoded = encodeOnWorkers(source, threads, settings, encoder, output, progress, summary, error);
    }
    if (!encoded) return false;
    if (summary.frames == 0) {
        error = "no frames to encode";
        return false;
    }
    encoder.finish();
    return drain(encoder, output, summary, error);
}
