/*
 * Turns a frame's pixels into a palette, indices and LZW data, all held in raw blocks so that a
 * lack of memory comes back as false. quantize() empties the object, makes an RGB copy in the
 * scratch and has the quantiser fill the indices and the used-entry flags; encodeImageData() then
 * runs the coder over those indices into a growing memory stream and takes over its block. It has
 * to come second, since a later quantize() drops the coded data. A non-null colour table is what
 * marks the frame as quantised.
 */
#include "encoder/QuantizedFrame.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <streambuf>

#include "encoder/FrameSteps.h"
#include "lzw/LZWEncoder.h"

namespace {

// Collects what the LZW coder writes in one growing malloc'd block; running
// out of memory fails the write (and marks the buffer) instead of throwing.
class ImageDataBuffer : public std::streambuf {
public:
    ImageDataBuffer() = default;
    ~ImageDataBuffer() override { std::free(block); }
    ImageDataBuffer(const ImageDataBuffer&) = delete;
    ImageDataBuffer& operator=(const ImageDataBuffer&) = delete;

    bool failed() const { return outOfMemory; }

    // Hands the block over to the caller, who frees it.
    uint8_t* release(size_t& size) {
        size = used;
        uint8_t* released = block;
        // The destructor must find nothing to free once the caller owns the block.
        block = nullptr;
        used = capacity = 0;
        return released;
    }

protected:
    // The buffer sets no put area, so single characters arrive here one by one. An eof argument
    // carries nothing to store and is answered with success; returning eof tells the stream that
    // the write failed.
    int_type overflow(int_type byte) override {
        if (traits_type::eq_int_type(byte, traits_type::eof())) return traits_type::not_eof(byte);
        if (!reserve(1)) return traits_type::eof();
        block[used++] = static_cast<uint8_t>(traits_type::to_char_type(byte));
        return byte;
    }

    std::streamsize xsputn(const char* bytes, std::streamsize count) override {
        if (count <= 0) return 0;
        if (!reserve(static_cast<size_t>(count))) return 0;
        std::memcpy(block + used, bytes, static_cast<size_t>(count));
        used += static_cast<size_t>(count);
        return count;
    }

private:
    bool reserve(size_t extra) {
        // One failure is final: a smaller write that still fitted would leave a gap in the coded
        // data.
        if (outOfMemory) return false;
        if (capacity - used >= extra) return true;
        // Doubling keeps reallocations few. With 65536 bytes held and full, one more byte asks for
        // max(65536, 131072, 65537) = 131072.
        const size_t wanted = std::max({size_t{64} * 1024, 2 * capacity, used + extra});
        auto* grown = static_cast<uint8_t*>(std::realloc(block, wanted));
        if (!grown) {
            // A failed realloc leaves the old block valid, so block still points at it for the
            // destructor to free.
            outOfMemory = true;
            return false;
        }
        block = grown;
        capacity = wanted;
        return true;
    }

    uint8_t* block = nullptr;
    size_t used = 0;
    size_t capacity = 0;
    bool outOfMemory = false;
};

}  // namespace

QuantizedFrame::Scratch::~Scratch() {
    std::free(rgb);
    LZWEncoder::deleteTables(tables);
}

QuantizedFrame::Scratch::Scratch(Scratch&& other) noexcept
    : rgb(other.rgb), capacity(other.capacity), tables(other.tables) {
    other.rgb = nullptr;
    // The capacity has to go with the block, or rgbFor() would take the null pointer for a block
    // with room.
    other.capacity = 0;
    other.tables = nullptr;
}

QuantizedFrame::Scratch& QuantizedFrame::Scratch::operator=(Scratch&& other) noexcept {
    if (this != &other) {
        std::free(rgb);
        LZWEncoder::deleteTables(tables);
        rgb = other.rgb;
        capacity = other.capacity;
        tables = other.tables;
        other.rgb = nullptr;
        other.capacity = 0;
        other.tables = nullptr;
    }
    return *this;
}

LZWCoderTables* QuantizedFrame::Scratch::lzwTables() {
    if (!tables) tables = LZWEncoder::newTables();
    return tables;
}

uint8_t* QuantizedFrame::Scratch::rgbFor(uint32_t pixelCount) {
    const size_t wanted = 3 * static_cast<size_t>(pixelCount);
    // The block never shrinks: after 100 pixels (300 bytes), a frame of 50 reuses it as it is.
    if (capacity >= wanted) return rgb;
    // What the block held is not needed, so a fresh one rather than realloc.
    std::free(rgb);
    rgb = static_cast<uint8_t*>(std::malloc(wanted));
    capacity = rgb ? wanted : 0;
    return rgb;
}

QuantizedFrame::~QuantizedFrame() { clear(); }

QuantizedFrame::QuantizedFrame(QuantizedFrame&& other) noexcept { takeFrom(other); }

QuantizedFrame& QuantizedFrame::operator=(QuantizedFrame&& other) noexcept {
    if (this != &other) {
        clear();
        takeFrom(other);
    }
    return *this;
}

// Overwrites the pointers without freeing them, so the object must be empty: just constructed, or
// cleared by the assignment.
void QuantizedFrame::takeFrom(QuantizedFrame& other) {
    colorTable = other.colorTable;
    indices = other.indices;
    pixels = other.pixels;
    std::copy(std::begin(other.entryUsed), std::end(other.entryUsed), std::begin(entryUsed));
    imageData = other.imageData;
    imageDataSize = other.imageDataSize;
    imageDataWidth = other.imageDataWidth;
    imageDataHeight = other.imageDataHeight;
    // Nulled before other.clear(), which would otherwise free the buffers just taken.
    other.colorTable = nullptr;
    other.indices = nullptr;
    other.imageData = nullptr;
    other.clear();
}

void QuantizedFrame::clear() {
    std::free(colorTable);
    colorTable = nullptr;
    std::free(indices);
    indices = nullptr;
    pixels = 0;
    std::fill(std::begin(entryUsed), std::end(entryUsed), false);
    std::free(imageData);
    imageData = nullptr;
    imageDataSize = 0;
    imageDataWidth = 0;
    imageDataHeight = 0;
}

bool QuantizedFrame::quantize(const uint8_t* hostBytes, uint32_t pixelCount, int32_t quality, int32_t refineSteps) {
    Scratch scratch;
    return quantize(hostBytes, pixelCount, quality, refineSteps, scratch);
}

bool QuantizedFrame::quantize(const uint8_t* hostBytes, uint32_t pixelCount, int32_t quality, int32_t refineSteps,
                              Scratch& scratch) {
    clear();
    if (pixelCount == 0 || !rgbByteCountFits(pixelCount)) return false;
    uint8_t* rgb = scratch.rgbFor(pixelCount);
    indices = static_cast<uint8_t*>(std::malloc(pixelCount));
    if (rgb && indices) {
        hostPixelsToRgb(hostBytes, pixelCount, rgb);
        colorTable =
            quantizeRgbPixels(rgb, pixelCount, sampleFactorForQuality(quality), refineSteps, indices, entryUsed);
    }
    // Catches a failed allocation as well as a failed quantiser, because clear() left the colour
    // table null.
    if (!colorTable) {
        clear();
        return false;
    }
    pixels = pixelCount;
    return true;
}

bool QuantizedFrame::encodeImageData(int32_t width, int32_t height) {
    Scratch scratch;
    return encodeImageData(width, height, scratch);
}

bool QuantizedFrame::encodeImageData(int32_t width, int32_t height, Scratch& scratch) {
    std::free(imageData);
    imageData = nullptr;
    imageDataSize = 0;
    imageDataWidth = imageDataHeight = 0;
    // The product is taken in 64 bits, as 65535 x 65535 overflows int32_t. Surplus pixels are
    // allowed; the coder gets only the width and height to cover.
    if (!isQuantized() || width < 1 || height < 1 || width > kGifDimensionLimit || height > kGifDimensionLimit ||
        static_cast<uint64_t>(width) * static_cast<uint64_t>(height) > pixels) {
        return false;
    }
    auto* coder = new (std::nothrow) LZWEncoder(width, height, indices, kColorDepth);
    if (!coder) return false;
    ImageDataBuffer buffer;
    std::ostream out(&buffer);
    coder->encode(out, scratch.lzwTables());
    delete coder;
    // The stream keeps a failed write to itself, so the buffer is asked; its destructor frees the
    // partial data.
    if (buffer.failed()) return false;
    imageData = buffer.release(imageDataSize);
    imageDataWidth = width;
    imageDataHeight = height;
    return true;
}
