#pragma once

// Flickerloom: an animated GIF89a encoder working in memory.
//
// Each frame of 32-bit host pixels (an ignored byte, then red, green, blue)
// gets its own 256-colour palette from a NeuQuant network trained on that
// frame, every pixel is replaced by the index of its nearest palette entry,
// and the indices are LZW-coded into the encoder's output stream. The first
// frame's palette is the global colour table; later frames carry local ones.
//
// Usage: construct; setters; start(); addFrame() once per frame; finish();
// read the GIF from getStream(). start() again begins a new animation in the
// same object, with the settings and the screen size carried over.
//
// The class is single-threaded, throws nothing and reports through results:
// a frame it cannot encode is refused with false and leaves the stream as it
// was.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <vector>

class Bitmap;
class FrameAnalyzer;
class FrameOptimizer;
class LZWEncoder;
class QuantizedFrame;
struct FrameAnalysis;
struct SettledFrame;
struct LZWCoderTables;

class Flickerloom {
public:
    Flickerloom();
    ~Flickerloom();
    Flickerloom(const Flickerloom&) = delete;
    Flickerloom& operator=(const Flickerloom&) = delete;

    // Disposal method for every frame; negative codes are ignored, the
    // default -1 means "2 with transparency, else 0".
    void setDispose(int32_t code);
    // Loop count (0 = forever). Negative counts are ignored; until a count
    // is set no looping block is written.
    void setRepeat(int32_t count);
    // Colour shown as transparent, 0xRRGGBB; 0 switches transparency off.
    void setTransparent(uint32_t color);
    // Quantiser sampling factor: 1 samples every pixel, larger is faster.
    // Values below 1 become 1.
    void setQuality(int32_t quality);
    // Quality mode: Lloyd (k-means) steps that refine each frame's trained
    // palette before its pixels are mapped. Each step gives every pixel its
    // nearest entry by squared RGB distance (the lowest index on ties) and
    // moves each entry to the rounded mean of its pixels; an entry without
    // pixels keeps its colour. Then every pixel gets its nearest entry of
    // the final palette. More steps, better colours, slower frames; the
    // same bytes on every CPU. 0, the default, is the exact mode, as without
    // this call; values outside 0..16 become the nearer end.
    void setRefine(int32_t steps);
    // Optimising mode (FramePlanner.h), from the next start(): after the
    // first frame only what changes on screen is written, palettes are kept
    // while they serve, and frames that change nothing join the delay of the
    // one before. The disposal is then chosen per frame (setDispose has no
    // effect) and setTransparent makes exactly that colour transparent.
    // A frame is written when the next one is planned (or by finish); should
    // the stream fail part way through its writes, the animation refuses
    // every later frame until start(). Off by default: the exact mode, as
    // without this call.
    void setOptimize(bool on);
    // Lossy image data in the optimising mode, which a level above 0 turns
    // on: larger levels give smaller files with more error. 0, the default,
    // is exact; levels outside 0..200 become the nearer end.
    void setLossy(int32_t level);
    // In the optimising mode, which this turns on: pixels whose alpha byte
    // (the host pixel's first) is below 128 are transparent. Without it the
    // alpha byte is ignored.
    void setAlpha(bool on);
    // Screen size; ignored once a frame of the running animation is written.
    // Sizes of 0 or less become 320 (width) and 240 (height).
    void setSize(int32_t width, int32_t height);
    // Delay from a frame rate; 0, NaN and rates whose delay does not fit
    // 32 bits change nothing.
    void setFrameRate(float fps);
    // Delay after each frame in milliseconds, stored in hundredths.
    void setDelay(int32_t ms);

    // The encoder keeps ownership; valid for the encoder's life.
    std::stringstream* getStream();

    // Empties the stream and drops the current animation's frame state.
    void reset();
    // Begins an animation: discards the stream and writes the header. False,
    // with the stream empty and no animation started, when the stream cannot
    // take the header.
    bool start();
    // Writes the trailer; false if no animation is running, or if the stream
    // cannot take the trailer (the animation then stays running).
    bool finish();
    // Encodes one frame of `pixelCount` host pixels. The bytes stay the
    // caller's and are read only during the call. False, with nothing
    // written, when no animation is started, when the frame has fewer
    // pixels than the screen, when the screen exceeds the GIF limit of
    // 65535, when the stream is not good (a failed read, say), or when
    // memory runs out, the stream's own included: a frame that the stream
    // cannot take whole is taken back out of it, and the encoder is as it
    // was before the call.
    bool addFrame(const uint8_t* bytes, uint32_t pixelCount, uint32_t frameWidth, uint32_t frameHeight);
    // addFrame for a frame quantised beforehand (QuantizedFrame.h), perhaps
    // on another thread: the same refusals and the same bytes. Frames must
    // come in order, since the transparent index depends on the palette
    // entries that earlier frames used. On success the encoder takes the
    // frame's colour table and `frame` is left empty; on refusal it is left
    // as it was and nothing is written. Refused in the optimising mode.
    bool addQuantizedFrame(QuantizedFrame& frame, uint32_t frameWidth, uint32_t frameHeight);

    // The optimising mode on other threads: once the first frame is
    // written, frames can be analysed with this (null before, or when the
    // mode is off), then written in order with addAnalysedFrame, for the
    // bytes addFrame gives. `screenPixels` (hostToScreenPixels) are the
    // frame's, width x height of the screen.
    // With `settled`, the frames this settles (FramePlanner.h) are handed out
    // instead of written, for the caller to code, perhaps on other threads,
    // and write in order; heldFrame() then hands out the last before
    // finish().
    const FrameAnalyzer* frameAnalyzer() const;
    bool addAnalysedFrame(const uint32_t* screenPixels, const FrameAnalysis& analysis, uint32_t frameWidth,
                          uint32_t frameHeight, std::vector<SettledFrame>* settled = nullptr);
    void heldFrame(std::vector<SettledFrame>& settled);

private:
    bool optimizing() const { return optimize || lossyLevel > 0 || alphaTransparency; }
    // The optimiser for the running animation, made with its first frame.
    bool optimizerReady(int32_t screenWidth, int32_t screenHeight);

    // The refusals every frame faces; the screen size it will get otherwise.
    bool admitFrame(uint32_t pixelCount, uint32_t frameWidth, uint32_t frameHeight, int32_t& screenWidth,
                    int32_t& screenHeight);
    // The fields that a frame changes, as they were before it, so that a
    // frame the stream cannot take leaves no trace.
    struct FrameUndo;
    void keepForUndo(FrameUndo& undo) const;
    void undoFrame(const FrameUndo& undo);
    // The frame's palette becomes the current colour table (the previous one
    // is the caller's to free); the transparent index follows from it and
    // the entries used so far.
    void takeColorTable(uint8_t* table);
    // Fixes the screen size if the frame is the first to be written, then
    // writes it; false when the stream could not take it whole, which is
    // then as it was before the frame.
    bool writeWholeFrame(const uint8_t* codedImageData, size_t codedImageDataSize, int32_t screenWidth,
                         int32_t screenHeight);
    // The frame's blocks in file order, then its image data: the given bytes
    // when it was coded beforehand, else coded now by writePixels.
    void writeFrame(const uint8_t* codedImageData, size_t codedImageDataSize);
    bool allocateFrame(const uint8_t* bytes, uint32_t pixelCount, uint32_t frameWidth, uint32_t frameHeight,
                       int32_t screenWidth, int32_t screenHeight);
    void releaseFrame();

    void getImagePixels();
    bool analyzePixels();
    int32_t findClosest(uint32_t color) const;
    void writePixels();

    void WriteShort(int32_t value);
    void writeLSD();
    void writeImageDesc();
    void writeGraphicCtrlExt();
    void writePalette();
    void writeNetscapeExt();

    int32_t width = 0;
    int32_t height = 0;
    uint32_t transparentColor = 0;
    int32_t transparentIndex = 0;
    int32_t repeatCount = -1;
    int32_t frameDelay = 0;
    bool started = false;
    std::stringstream stream;
    Bitmap* image = nullptr;
    uint8_t* rgbPixels = nullptr;
    uint32_t rgbByteCount = 0;
    uint8_t* indexedPixels = nullptr;
    int32_t colorDepth = 8;
    uint8_t* colorTable = nullptr;
    bool paletteEntryUsed[256] = {};
    int32_t paletteSizeCode = 7;
    int32_t disposalCode = -1;
    bool firstFrame = true;
    bool sizeFixed = false;
    int32_t sampleFactor = 10;
    int32_t refineSteps = 0;
    // Allocated with the frame's other buffers, before any block is written,
    // so that a frame is either written whole or not at all.
    LZWEncoder* imageDataEncoder = nullptr;
    // The coder's working memory, kept from frame to frame.
    LZWCoderTables* lzwTables = nullptr;
    bool optimize = false;
    int32_t lossyLevel = 0;
    bool alphaTransparency = false;
    FrameOptimizer* optimizer = nullptr;
    // A frame's writes failed after the optimiser planned it: later frames
    // are refused until start().
    bool optimizerLost = false;
};
