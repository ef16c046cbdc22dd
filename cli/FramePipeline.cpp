#include "FramePipeline.h"

#include <thread>

unsigned defaultThreadCount() {
    const unsigned cores = std::thread::hardware_concurrency();
    return cores > 0 ? cores : 1;
}

FramePipeline::FramePipeline(const FrameSource& source, unsigned workerCount, int32_t quality, int32_t refineSteps,
                             std::optional<uint32_t> colourSought, const DitherSettings& dither)
    : FrameRing(workerCount, 0, [this](uint64_t position, QuantizeMemory& memory) { process(at(position), memory); }),
      source(source),
      quality(quality),
      refineSteps(refineSteps),
      colourSought(colourSought),
      dither(dither) {}

void FramePipeline::process(Slot& slot, QuantizeMemory& memory) const {
    Frame& frame = slot.frame;
    // A frame claimed without its pixels gets them from load(): into this
    // worker's buffer, which goes back to the worker afterwards.
    const bool ownBuffer = frame.pixels.empty();
    if (ownBuffer) std::swap(frame.pixels, memory.pixels);
    slot.loaded = source.load(frame, slot.loadError);
    const auto pixelCount = static_cast<uint32_t>(frame.size.pixelCount());
    slot.holdsColourSought = !slot.loaded || !colourSought || frameHoldsColour(frame, *colourSought);
    const bool quantized =
        slot.loaded && slot.quantized.quantize(frame.bytes(), pixelCount, quality, refineSteps, dither,
                                               static_cast<int32_t>(frame.size.width), memory.scratch);
    // Only the indices wait for the frame's turn to be written: the worker
    // takes its buffer back, and pixels that came with the claim are freed,
    // so memory holds the pixels of the frames being quantised, not of
    // every frame in the ring.
    if (ownBuffer) std::swap(frame.pixels, memory.pixels);
    frame.releasePixels();
    // A frame of another size than the first is refused before it is
    // written, so each frame's size is the screen's: its image data can be
    // coded here too. Should coding fail, the encoder codes it.
    if (quantized) {
        slot.quantized.encodeImageData(static_cast<int32_t>(frame.size.width), static_cast<int32_t>(frame.size.height),
                                       memory.scratch);
    }
}
