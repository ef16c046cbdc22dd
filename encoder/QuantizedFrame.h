#pragma once

// QuantizedFrame: the half of a frame's encoding that depends on nothing but
// its pixels and the quality settings, done apart from the encoder, so that
// several frames can be quantised at once on different threads. The encoder
// writes the results in frame order with Flickerloom::addQuantizedFrame and
// gets exactly the bytes that addFrame gives the same pixels.
//
//   QuantizedFrame frame;                     // on any thread
//   frame.quantize(bytes, count, quality, refineSteps);
//   frame.encodeImageData(width, height);     // optional
//   encoder.addQuantizedFrame(frame, width, height);   // in frame order
//
// Owns its buffers (colour table, one index per pixel, the coded image data)
// and frees them on destruction; movable, not copyable. Throws nothing:
// every failure is a false result. Distinct objects may be used on distinct
// threads at the same time.
//
// A thread that quantises frame after frame can lend quantize() and
// encodeImageData() a Scratch of its own for their working memory (an RGB
// copy of the pixels, 3 bytes a pixel, and the LZW coder's 160 KB of
// tables), which is then allocated once instead of once a frame:
//
//   QuantizedFrame::Scratch scratch;          // one per thread
//   frame.quantize(bytes, count, quality, refineSteps, scratch);
//   frame.encodeImageData(width, height, scratch);

#include <cstddef>
#include <cstdint>

struct LZWCoderTables;

class QuantizedFrame {
public:
    // Working memory kept from one quantize() to the next, grown when a
    // frame needs more. Owns its block and frees it on destruction; movable,
    // not copyable; lent to one call at a time.
    class Scratch {
    public:
        Scratch() = default;
        ~Scratch();
        Scratch(Scratch&& other) noexcept;
        Scratch& operator=(Scratch&& other) noexcept;
        Scratch(const Scratch&) = delete;
        Scratch& operator=(const Scratch&) = delete;

    private:
        friend class QuantizedFrame;
        // Room for the RGB copy of `pixelCount` pixels; null, holding no
        // block, when memory runs out.
        uint8_t* rgbFor(uint32_t pixelCount);
        // The LZW coder's tables, allocated on first use; null when memory
        // runs out.
        LZWCoderTables* lzwTables();

        uint8_t* rgb = nullptr;
        size_t capacity = 0;
        LZWCoderTables* tables = nullptr;
    };

    QuantizedFrame() = default;
    ~QuantizedFrame();
    QuantizedFrame(QuantizedFrame&& other) noexcept;
    QuantizedFrame& operator=(QuantizedFrame&& other) noexcept;
    QuantizedFrame(const QuantizedFrame&) = delete;
    QuantizedFrame& operator=(const QuantizedFrame&) = delete;

    // Trains a palette on `pixelCount` host pixels (an ignored byte, then red,
    // green, blue; read only during the call) with the sampling factor that
    // Flickerloom::setQuality(quality) gives, refines it by the Lloyd steps
    // that Flickerloom::setRefine(refineSteps) gives, and maps every pixel.
    // Replaces what the object held. False, leaving it empty, for no pixels,
    // more than 1431655765 pixels, or when memory runs out.
    bool quantize(const uint8_t* hostBytes, uint32_t pixelCount, int32_t quality, int32_t refineSteps = 0);
    // The same, with the working memory taken from `scratch`, which keeps it
    // for the next call: the same results and the same failures (a scratch
    // that could not grow is left holding nothing).
    bool quantize(const uint8_t* hostBytes, uint32_t pixelCount, int32_t quality, int32_t refineSteps,
                  Scratch& scratch);

    // LZW-codes the first width x height indices as the image data of a
    // width x height screen, which addQuantizedFrame then copies instead of
    // coding them itself. False, keeping no image data, when not quantised,
    // when a side is outside 1..65535, when there are fewer pixels than
    // width x height, or when memory runs out.
    bool encodeImageData(int32_t width, int32_t height);
    // The same, with the coder's working memory taken from `scratch`.
    bool encodeImageData(int32_t width, int32_t height, Scratch& scratch);

    // True between a successful quantize() and the addQuantizedFrame that
    // takes the frame.
    bool isQuantized() const { return colorTable != nullptr; }
    uint32_t pixelCount() const { return pixels; }

    // Back to empty, every buffer freed.
    void clear();

private:
    friend class Flickerloom;

    void takeFrom(QuantizedFrame& other);

    // All null and 0 while empty; the colour table comes from the quantiser
    // and the rest from malloc.
    uint8_t* colorTable = nullptr;
    uint8_t* indices = nullptr;
    uint32_t pixels = 0;
    bool entryUsed[256] = {};
    uint8_t* imageData = nullptr;
    size_t imageDataSize = 0;
    int32_t imageDataWidth = 0;
    int32_t imageDataHeight = 0;
};
