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

}  // namespace

Flickerloom::Flickerloom() : stream(std::ios::in | std::ios::out | std::ios::binary) {}

Flickerloom::~Flickerloom() {
    delete optimizer;
    std::free(colorTable);
    releaseFrame();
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
    releaseFrame();
    std::free(colorTable);
    colorTable = nullptr;
    firstFrame = true;
}

bool Flickerloom::start() {
    reset();
    stream.write("GIF89a", 6);
    started = true;
    return true;
}

bool Flickerloom::finish() {
    if (!started) return false;
    started = false;
    if (optimizer) optimizer->finish(stream);
    stream.put(0x3B);
    stream.flush();
    std::free(colorTable);
    colorTable = nullptr;
    return true;
}

bool Flickerloom::addFrame(const uint8_t* bytes, uint32_t pixelCount, uint32_t frameWidth, uint32_t frameHeight) {
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    if (!admitFrame(pixelCount, frameWidth, frameHeight, screenWidth, screenHeight)) return false;
    if (optimizer || (firstFrame && optimizing())) {
        if (!optimizerReady(screenWidth, screenHeight)) return false;
        try {
            if (!optimizer->addFrame(bytes, frameDelay, stream)) return false;
        } catch (const std::bad_alloc&) {
            return false;
        }
        firstFrame = false;
        return true;
    }
    if (!allocateFrame(bytes, pixelCount, frameWidth, frameHeight, screenWidth, screenHeight) || !analyzePixels()) {
        releaseFrame();
        return false;
    }
    if (!sizeFixed) setSize(screenWidth, screenHeight);
    writeFrame(nullptr, 0);
    releaseFrame();
    return true;
}

bool Flickerloom::addQuantizedFrame(QuantizedFrame& frame, uint32_t frameWidth, uint32_t frameHeight) {
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    // An empty frame has no pixels, so no screen admits it.
    if (!admitFrame(frame.pixels, frameWidth, frameHeight, screenWidth, screenHeight)) return false;
    const bool coded = frame.imageData && frame.imageDataWidth == screenWidth && frame.imageDataHeight == screenHeight;
    if (!coded) {
        imageDataEncoder = new (std::nothrow) LZWEncoder(screenWidth, screenHeight, frame.indices, kColorDepth);
        if (!imageDataEncoder) return false;
    }

    // Nothing fails from here on: the frame is written whole.
    indexedPixels = frame.indices;
    frame.indices = nullptr;
    rgbByteCount = 3 * frame.pixels;
    for (int32_t k = 0; k < 256; ++k) {
        if (frame.entryUsed[k]) paletteEntryUsed[k] = true;
    }
    takeColorTable(frame.colorTable);
    frame.colorTable = nullptr;
    if (!sizeFixed) setSize(screenWidth, screenHeight);
    writeFrame(coded ? frame.imageData : nullptr, frame.imageDataSize);
    releaseFrame();
    frame.clear();
    return true;
}

const FrameAnalyzer* Flickerloom::frameAnalyzer() const { return optimizer ? optimizer->analyzer() : nullptr; }

const uint32_t* Flickerloom::shownScreen() const {
    return optimizer && optimizer->analyzer() ? optimizer->shown() : nullptr;
}

bool Flickerloom::addAnalysedFrame(const uint32_t* screenPixels, const FrameAnalysis& analysis, uint32_t frameWidth,
                                   uint32_t frameHeight) {
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    const uint64_t pixelCount = uint64_t{frameWidth} * frameHeight;
    if (!optimizer || !optimizer->analyzer() || pixelCount > UINT32_MAX ||
        !admitFrame(static_cast<uint32_t>(pixelCount), frameWidth, frameHeight, screenWidth, screenHeight)) {
        return false;
    }
    try {
        return optimizer->commit(screenPixels, analysis, frameDelay, stream);
    } catch (const std::bad_alloc&) {
        return false;
    }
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
    return rgbByteCountFits(pixelCount);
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
    std::free(colorTable);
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
    imageDataEncoder->encode(stream);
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
