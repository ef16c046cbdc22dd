// GIF89a layout written by this encoder, every 16-bit field little-endian:
//
//   "GIF89a"                               start()
//   logical screen descriptor (7)          first frame: width, height, 0xF7, 0, 0
//   global colour table (768)              first frame's palette
//   NETSCAPE2.0 block (19)                 first frame, when a loop count is set
//   per frame:
//     graphic control extension (8)        disposal, transparency, delay, index
//     image descriptor (10)                0x00 on the first frame, 0x87 after
//     local colour table (768)             every frame but the first
//     image data                           LZWEncoder
//   0x3B                                   finish()
//
// Every image covers the whole screen and every palette has 256 entries.

#include "encoder/Flickerloom.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <new>

#include "encoder/Bitmap.h"
#include "encoder/FramePlanner.h"
#include "encoder/FrameSteps.h"
#include "encoder/QuantizedFrame.h"
#include "encoder/StreamRewind.h"
#include "lzw/LZWEncoder.h"
#include "quantizer/PaletteRefiner.h"

namespace {

// Rounds half away from zero; false when the result does not fit 32 bits.
bool roundToInt32(double value, int32_t& result) {
    const double rounded = std::round(value);
    if (!(rounded >= static_cast<double>(std::numeric_limits<int32_t>::min()) &&
          rounded <= static_cast<double>(std::numeric_limits<int32_t>::max()))) {
        return false;
    }
    result = static_cast<int32_t>(rounded);
    return true;
}

int32_t sizeOrDefault(int32_t size, int32_t fallback) { return size <= 0 ? fallback : size; }

// One step of the optimiser that may write to the stream; what it wrote is
// taken back when it fails. The optimiser's screen moves on as it plans, so
// a frame lost after that cannot be undone: the animation then refuses every
// later frame (`lost`) until start().
template <typename Step>
bool runOptimizerStep(std::stringstream& stream, bool& lost, Step step) {
    StreamMark mark;
    if (lost || !markStream(stream, mark)) return false;
    bool planned = false;
    bool thrown = false;
    try {
        planned = step();
    } catch (const std::bad_alloc&) {
        thrown = true;
    }
    if (planned && stream.good()) return true;
    rewindStream(stream, mark);
    if (planned || thrown) lost = true;
    return false;
}

}  // namespace

Flickerloom::Flickerloom() : stream(std::ios::in | std::ios::out | std::ios::binary) {}

Flickerloom::~Flickerloom() {
    delete optimizer;
    std::free(colorTable);
    releaseFrame();
    LZWEncoder::deleteTables(lzwTables);
}

void Flickerloom::setDispose(int32_t code) {
    if (code >= 0) disposalCode = code;
}

void Flickerloom::setRepeat(int32_t count) {
    if (count >= 0) repeatCount = count;
}

void Flickerloom::setTransparent(uint32_t color) { transparentColor = color; }

void Flickerloom::setQuality(int32_t quality) { sampleFactor = sampleFactorForQuality(quality); }

void Flickerloom::setRefine(int32_t steps) { refineSteps = refineStepsInRange(steps); }

void Flickerloom::setOptimize(bool on) { optimize = on; }

void Flickerloom::setLossy(int32_t level) { lossyLevel = std::min(std::max(level, 0), 200); }

void Flickerloom::setAlpha(bool on) { alphaTransparency = on; }

void Flickerloom::setSize(int32_t newWidth, int32_t newHeight) {
    if (started && !firstFrame) return;
    width = sizeOrDefault(newWidth, 320);
    height = sizeOrDefault(newHeight, 240);
    sizeFixed = true;
}

// Single precision on purpose: it fixes the rounding of every delay.
void Flickerloom::setFrameRate(float fps) {
    if (fps == 0.0f) return;
    int32_t delay;
    if (roundToInt32(static_cast<double>(100.0f / fps), delay)) frameDelay = delay;
}

void Flickerloom::setDelay(int32_t ms) {
    int32_t delay;
    if (roundToInt32(static_cast<double>(static_cast<float>(ms) / 10.0f), delay)) frameDelay = delay;
}

std::stringstream* Flickerloom::getStream() { return &stream; }

void Flickerloom::reset() {
    stream.str(std::string());
    stream.clear();
    stream.seekg(0);
    stream.seekp(0);
    transparentIndex = 0;
    delete optimizer;
    optimizer = nullptr;
    optimizerLost = false;
    releaseFrame();
    std::free(colorTable);
    colorTable = nullptr;
    firstFrame = true;
}

bool Flickerloom::start() {
    reset();
    stream.write("GIF89a", 6);
    if (!stream.good()) {
        rewindStream(stream, StreamMark{});
        return false;
    }
    started = true;
    return true;
}

bool Flickerloom::finish() {
    StreamMark mark;
    if (!started || !markStream(stream, mark)) return false;
    // The frame held back comes before the trailer, and stays held should the writes fail.
    if (optimizer) optimizer->writeHeld(stream);
    stream.put(0x3B);
    stream.flush();
    if (!stream.good()) {
        rewindStream(stream, mark);
        return false;
    }
    started = false;
    std::free(colorTable);
    colorTable = nullptr;
    return true;
}

struct Flickerloom::FrameUndo {
    int32_t width;
    int32_t height;
    bool sizeFixed;
    bool firstFrame;
    int32_t transparentIndex;
    uint32_t rgbByteCount;
    int32_t colorDepth;
    int32_t paletteSizeCode;
    uint8_t* colorTable;
    bool paletteEntryUsed[256];
};

void Flickerloom::keepForUndo(FrameUndo& undo) const {
    undo.width = width;
    undo.height = height;
    undo.sizeFixed = sizeFixed;
    undo.firstFrame = firstFrame;
    undo.transparentIndex = transparentIndex;
    undo.rgbByteCount = rgbByteCount;
    undo.colorDepth = colorDepth;
    undo.paletteSizeCode = paletteSizeCode;
    undo.colorTable = colorTable;
    std::copy(std::begin(paletteEntryUsed), std::end(paletteEntryUsed), std::begin(undo.paletteEntryUsed));
}

void Flickerloom::undoFrame(const FrameUndo& undo) {
    width = undo.width;
    height = undo.height;
    sizeFixed = undo.sizeFixed;
    firstFrame = undo.firstFrame;
    transparentIndex = undo.transparentIndex;
    rgbByteCount = undo.rgbByteCount;
    colorDepth = undo.colorDepth;
    paletteSizeCode = undo.paletteSizeCode;
    colorTable = undo.colorTable;
    std::copy(std::begin(undo.paletteEntryUsed), std::end(undo.paletteEntryUsed), std::begin(paletteEntryUsed));
}

bool Flickerloom::addFrame(const uint8_t* bytes, uint32_t pixelCount, uint32_t frameWidth, uint32_t frameHeight) {
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    if (!admitFrame(pixelCount, frameWidth, frameHeight, screenWidth, screenHeight)) return false;
    if (optimizer || (firstFrame && optimizing())) {
        if (!optimizerReady(screenWidth, screenHeight) ||
            !runOptimizerStep(stream, optimizerLost, [&] { return optimizer->addFrame(bytes, frameDelay, stream); })) {
            return false;
        }
        firstFrame = false;
        return true;
    }
    FrameUndo undo;
    keepForUndo(undo);
    const bool written = allocateFrame(bytes, pixelCount, frameWidth, frameHeight, screenWidth, screenHeight) &&
                         analyzePixels() && writeWholeFrame(nullptr, 0, screenWidth, screenHeight);
    // Whichever table is not the current one after the frame goes.
    if (colorTable != undo.colorTable) std::free(written ? undo.colorTable : colorTable);
    if (!written) undoFrame(undo);
    releaseFrame();
    return written;
}

bool Flickerloom::addQuantizedFrame(QuantizedFrame& frame, uint32_t frameWidth, uint32_t frameHeight) {
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    // The optimising mode's frames depend on the screen: addFrame or addAnalysedFrame.
    if (optimizer || (firstFrame && optimizing())) return false;
    // An empty frame has no pixels, so no screen admits it.
    if (!admitFrame(frame.pixels, frameWidth, frameHeight, screenWidth, screenHeight)) return false;
    const bool coded = frame.imageData && frame.imageDataWidth == screenWidth && frame.imageDataHeight == screenHeight;
    if (!coded) {
        imageDataEncoder = new (std::nothrow) LZWEncoder(screenWidth, screenHeight, frame.indices, kColorDepth);
        if (!imageDataEncoder) return false;
    }

    // The frame's buffers are lent until the frame is written whole.
    FrameUndo undo;
    keepForUndo(undo);
    indexedPixels = frame.indices;
    rgbByteCount = 3 * frame.pixels;
    for (int32_t k = 0; k < 256; ++k) {
        if (frame.entryUsed[k]) paletteEntryUsed[k] = true;
    }
    takeColorTable(frame.colorTable);
    const bool written = writeWholeFrame(coded ? frame.imageData : nullptr, frame.imageDataSize, screenWidth,
                                         screenHeight);
    if (written) {
        std::free(undo.colorTable);
        frame.indices = nullptr;
        frame.colorTable = nullptr;
        frame.clear();
    } else {
        undoFrame(undo);
        indexedPixels = nullptr;
    }
    releaseFrame();
    return written;
}

const FrameAnalyzer* Flickerloom::frameAnalyzer() const { return optimizer ? optimizer->analyzer() : nullptr; }

bool Flickerloom::addAnalysedFrame(const uint32_t* screenPixels, const FrameAnalysis& analysis, uint32_t frameWidth,
                                   uint32_t frameHeight, std::vector<SettledFrame>* settled) {
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    const uint64_t pixelCount = uint64_t{frameWidth} * frameHeight;
    if (!optimizer || !optimizer->analyzer() || pixelCount > UINT32_MAX ||
        !admitFrame(static_cast<uint32_t>(pixelCount), frameWidth, frameHeight, screenWidth, screenHeight)) {
        return false;
    }
    return runOptimizerStep(stream, optimizerLost, [&] {
        return settled ? optimizer->commit(screenPixels, analysis, frameDelay, *settled)
                       : optimizer->commit(screenPixels, analysis, frameDelay, stream);
    });
}

void Flickerloom::heldFrame(std::vector<SettledFrame>& settled) {
    if (started && optimizer) optimizer->finish(settled);
}

bool Flickerloom::optimizerReady(int32_t screenWidth, int32_t screenHeight) {
    if (optimizer) return true;
    if (!sizeFixed) setSize(screenWidth, screenHeight);
    PlannerSettings settings;
    settings.width = width;
    settings.height = height;
    settings.sampleFactor = sampleFactor;
    settings.refineSteps = refineSteps;
    settings.lossy = lossyLevel;
    settings.alpha = alphaTransparency;
    settings.transparentColorSet = transparentColor != 0;
    settings.transparentColor = transparentColor & 0xFFFFFF;
    optimizer = new (std::nothrow) FrameOptimizer(settings, repeatCount);
    return optimizer != nullptr;
}

bool Flickerloom::admitFrame(uint32_t pixelCount, uint32_t frameWidth, uint32_t frameHeight, int32_t& screenWidth,
                             int32_t& screenHeight) {
    if (!started) {
        std::cerr << "Please call start method before calling addFrame";
        return false;
    }
    // Host sizes of 2^31 and more read as negative and fall back like 0.
    screenWidth = sizeFixed ? width : sizeOrDefault(static_cast<int32_t>(frameWidth), 320);
    screenHeight = sizeFixed ? height : sizeOrDefault(static_cast<int32_t>(frameHeight), 240);
    if (screenWidth > kGifDimensionLimit || screenHeight > kGifDimensionLimit) return false;
    if (static_cast<uint64_t>(screenWidth) * static_cast<uint64_t>(screenHeight) > pixelCount) return false;
    // A stream that is not good takes no writes.
    return rgbByteCountFits(pixelCount) && stream.good();
}

bool Flickerloom::writeWholeFrame(const uint8_t* codedImageData, size_t codedImageDataSize, int32_t screenWidth,
                                  int32_t screenHeight) {
    StreamMark mark;
    if (!markStream(stream, mark)) return false;
    if (!sizeFixed) setSize(screenWidth, screenHeight);
    writeFrame(codedImageData, codedImageDataSize);
    if (stream.good()) return true;
    rewindStream(stream, mark);
    return false;
}

void Flickerloom::writeFrame(const uint8_t* codedImageData, size_t codedImageDataSize) {
    if (firstFrame) {
        writeLSD();
        writePalette();
        if (repeatCount >= 0) writeNetscapeExt();
    }
    writeGraphicCtrlExt();
    writeImageDesc();
    if (!firstFrame) writePalette();
    if (codedImageData) {
        stream.write(reinterpret_cast<const char*>(codedImageData), static_cast<std::streamsize>(codedImageDataSize));
    } else {
        writePixels();
    }
    firstFrame = false;
}

// Allocates every per-frame object and buffer up front and fills the RGB
// buffer, so that running out of memory refuses the frame before any of its
// blocks is written.
bool Flickerloom::allocateFrame(const uint8_t* bytes, uint32_t pixelCount, uint32_t frameWidth,
                                uint32_t frameHeight, int32_t screenWidth, int32_t screenHeight) {
    auto* data = new (std::nothrow) BitmapData(bytes, pixelCount);
    if (!data) return false;
    image = new (std::nothrow) Bitmap(data, frameWidth, frameHeight);
    if (!image) {
        delete data;
        return false;
    }
    rgbPixels = static_cast<uint8_t*>(std::malloc(3 * static_cast<size_t>(pixelCount)));
    indexedPixels = static_cast<uint8_t*>(std::malloc(pixelCount));
    if (!rgbPixels || !indexedPixels) return false;
    imageDataEncoder = new (std::nothrow) LZWEncoder(screenWidth, screenHeight, indexedPixels, kColorDepth);
    if (!imageDataEncoder) return false;
    getImagePixels();
    return true;
}

void Flickerloom::releaseFrame() {
    delete imageDataEncoder;
    imageDataEncoder = nullptr;
    std::free(rgbPixels);
    rgbPixels = nullptr;
    std::free(indexedPixels);
    indexedPixels = nullptr;
    delete image;
    image = nullptr;
}

void Flickerloom::getImagePixels() {
    rgbByteCount = 3 * image->data->pixelCount;
    hostPixelsToRgb(image->data->bytes, image->data->pixelCount, rgbPixels);
}

// Trains a fresh network on this frame, refines its palette when setRefine
// asked for steps, and maps every pixel. False, with no field changed, when
// the quantiser, its table or the refinement's buffers cannot be allocated.
bool Flickerloom::analyzePixels() {
    uint8_t* table =
        quantizeRgbPixels(rgbPixels, rgbByteCount / 3, sampleFactor, refineSteps, indexedPixels, paletteEntryUsed);
    if (!table) return false;
    std::free(rgbPixels);
    rgbPixels = nullptr;
    takeColorTable(table);
    return true;
}

void Flickerloom::takeColorTable(uint8_t* table) {
    colorTable = table;
    colorDepth = kColorDepth;
    paletteSizeCode = 7;
    if (transparentColor != 0) transparentIndex = findClosest(transparentColor);
}

// Nearest used palette entry by squared distance; ties go to the lower
// index. Flags of earlier frames count too: they are never cleared.
int32_t Flickerloom::findClosest(uint32_t color) const {
    if (!colorTable) return -1;
    const int32_t r = static_cast<int32_t>((color >> 16) & 0xFF);
    const int32_t g = static_cast<int32_t>((color >> 8) & 0xFF);
    const int32_t b = static_cast<int32_t>(color & 0xFF);
    int32_t best = 0;
    int32_t bestDistance = 256 * 256 * 256;
    for (int32_t k = 0; k < 256; ++k) {
        const int32_t dr = r - colorTable[3 * k];
        const int32_t dg = g - colorTable[3 * k + 1];
        const int32_t db = b - colorTable[3 * k + 2];
        const int32_t distance = dr * dr + dg * dg + db * db;
        if (paletteEntryUsed[k] && distance < bestDistance) {
            bestDistance = distance;
            best = k;
        }
    }
    return best;
}

void Flickerloom::writePixels() {
    // Without its tables the coder writes the same bytes more slowly.
    if (!lzwTables) lzwTables = LZWEncoder::newTables();
    imageDataEncoder->encode(stream, lzwTables);
    delete imageDataEncoder;
    imageDataEncoder = nullptr;
}

void Flickerloom::WriteShort(int32_t value) {
    stream.put(static_cast<char>(value & 0xFF));
    stream.put(static_cast<char>((value >> 8) & 0xFF));
}

void Flickerloom::writeLSD() {
    WriteShort(width);
    WriteShort(height);
    stream.put(static_cast<char>(0xF0 | paletteSizeCode));
    stream.put(0);
    stream.put(0);
}

void Flickerloom::writeImageDesc() {
    stream.put(0x2C);
    WriteShort(0);
    WriteShort(0);
    WriteShort(width);
    WriteShort(height);
    stream.put(static_cast<char>(firstFrame ? 0x00 : (0x80 | paletteSizeCode)));
}

void Flickerloom::writeGraphicCtrlExt() {
    stream.put(0x21);
    stream.put(static_cast<char>(0xF9));
    stream.put(4);
    const int32_t transparencyFlag = transparentColor != 0 ? 1 : 0;
    int32_t disposal;
    if (disposalCode >= 0) {
        disposal = disposalCode & 7;
    } else {
        disposal = transparencyFlag ? 2 : 0;
    }
    stream.put(static_cast<char>((disposal << 2) | transparencyFlag));
    WriteShort(frameDelay);
    stream.put(static_cast<char>(transparentIndex & 0xFF));
    stream.put(0);
}

void Flickerloom::writePalette() { stream.write(reinterpret_cast<const char*>(colorTable), 768); }

void Flickerloom::writeNetscapeExt() {
    stream.put(0x21);
    stream.put(static_cast<char>(0xFF));
    stream.put(11);
    stream.write("NETSCAPE2.0", 11);
    stream.put(3);
    stream.put(1);
    WriteShort(repeatCount);
    stream.put(0);
}
