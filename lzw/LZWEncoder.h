#pragma once

// LZWEncoder: writes one GIF image's data from its palette indices.
//
// Layout: one byte of minimum code size, then the variable-width LZW code
// stream (codes of minCodeSize + 1 up to 12 bits, packed least significant
// bit first) in data sub-blocks of at most 254 bytes, each led by its
// length, then a zero-length block terminator. A clear code opens the code
// stream and follows every time the 4096-code string table fills; an
// end-of-information code closes it.
//
// Two coders write the same bytes: the plain one finds strings through a
// hash of 5003 slots keyed by (pixel, prefix code), held in the object; the
// buffered one, taken unless forcePlain(true), through a sparse table of
// 65536 slots kept with its output buffers in LZWCoderTables.
//
// Construct, call encode() once, delete. The index buffer stays the
// caller's and must hold width x height bytes, each below 2^minCodeSize.

#include <cstdint>
#include <ostream>

// The buffered coder's working memory (about 160 KB). Whoever codes image
// after image keeps one and lends it to each encode(), so that it is
// allocated once, not once an image; one encode() at a time uses it.
struct LZWCoderTables;

class LZWEncoder {
public:
    LZWEncoder(int32_t width, int32_t height, const uint8_t* pixels, int32_t colorDepth);

    // Appends the image data. Without `tables` the buffered coder allocates
    // its own for the call; where they cannot be had, the plain coder writes
    // the same bytes without them.
    void encode(std::ostream& os, LZWCoderTables* tables = nullptr);

    // Working memory for encode(); null when memory runs out. Free it with
    // deleteTables.
    static LZWCoderTables* newTables();
    static void deleteTables(LZWCoderTables* tables);

    static constexpr int32_t MAXCODE(int32_t bits) { return (1 << bits) - 1; }

    // true: every later encode() takes the plain reference coder; false:
    // back to the buffered one. Both write the same bytes.
    static void forcePlain(bool force);

private:
    friend struct LZWEncoderProbe;

    void startCodeStream(int32_t initBits);
    static int32_t hashShiftForSlots();
    void compress(int32_t initBits, std::ostream& os);
    // compress() with a sparse string table looked up without a branch on
    // its outcome, the codes of each table's time packed after it and the
    // sub-blocks gathered into large writes: the same bytes and the same
    // fields after, but for hashCodes of slots that hold no string.
    void compressBuffered(int32_t initBits, std::ostream& os, LZWCoderTables& tables);
    void output(int32_t code, std::ostream& os);
    void cl_block(std::ostream& os);
    void cl_hash(int32_t count);
    void char_out(uint8_t byte, std::ostream& os);
    void flush_char(std::ostream& os);
    int32_t nextPixel();

    static constexpr int32_t hashSize = 5003;

    int32_t imageWidth;
    int32_t imageHeight;
    const uint8_t* indexedPixels;
    int32_t minCodeSize;
    // 64-bit so that width x height of any GIF-sized image fits.
    int64_t pixelsLeft = 0;
    int64_t pixelPos = 0;
    int32_t codeWidth = 0;
    int32_t maxCodeWidth = 12;
    int32_t maxCode = 0;
    int32_t codeLimit = 4096;
    int32_t hashKeys[hashSize];
    int32_t hashCodes[hashSize];
    int32_t nextCode = 0;
    bool clearPending = false;
    int32_t startBits = 0;
    int32_t clearCode = 0;
    int32_t endCode = 0;
    int32_t bitBuffer = 0;
    int32_t bitCount = 0;
    int32_t bitMasks[17];
    int32_t packetLength = 0;
    uint8_t packet[256];
};
