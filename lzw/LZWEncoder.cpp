#include "lzw/LZWEncoder.h"

#include <algorithm>

LZWEncoder::LZWEncoder(int32_t width, int32_t height, const uint8_t* pixels, int32_t colorDepth)
    : imageWidth(width), imageHeight(height), indexedPixels(pixels),
      minCodeSize(static_cast<int32_t>(std::max(2.0, static_cast<double>(colorDepth)))) {
    for (int32_t k = 0; k <= 16; ++k) bitMasks[k] = (1 << k) - 1;
}

// Appends the whole image data: code size byte, sub-blocks, terminator.
void LZWEncoder::encode(std::ostream& os) {
    os.put(static_cast<char>(minCodeSize));
    pixelsLeft = static_cast<int64_t>(imageWidth) * static_cast<int64_t>(imageHeight);
    pixelPos = 0;
    compress(minCodeSize + 1, os);
    os.put(0);
}

void LZWEncoder::compress(int32_t initBits, std::ostream& os) {
    startBits = initBits;
    clearPending = false;
    codeWidth = startBits;
    maxCode = MAXCODE(codeWidth);
    clearCode = 1 << (initBits - 1);
    endCode = clearCode + 1;
    nextCode = clearCode + 2;
    packetLength = 0;

    int32_t prefix = nextPixel();
    const bool anyPixel = prefix >= 0;

    int32_t hashShift = 0;
    for (int32_t span = hashSize; span < 65536; span *= 2) ++hashShift;
    hashShift = 8 - hashShift;

    cl_hash(hashSize);
    output(clearCode, os);

    int32_t pixel;
    while ((pixel = nextPixel()) >= 0) {
        const int32_t key = (pixel << maxCodeWidth) + prefix;
        int32_t slot = (pixel << hashShift) ^ prefix;
        if (hashKeys[slot] == key) {
            prefix = hashCodes[slot];
            continue;
        }
        if (hashKeys[slot] >= 0) {
            const int32_t step = slot == 0 ? 1 : hashSize - slot;
            bool found = false;
            do {
                slot -= step;
                if (slot < 0) slot += hashSize;
                if (hashKeys[slot] == key) {
                    found = true;
                    break;
                }
            } while (hashKeys[slot] >= 0);
            if (found) {
                prefix = hashCodes[slot];
                continue;
            }
        }
        output(prefix, os);
        prefix = pixel;
        if (nextCode < codeLimit) {
            hashCodes[slot] = nextCode++;
            hashKeys[slot] = key;
        } else {
            cl_block(os);
        }
    }
    if (anyPixel) output(prefix, os);
    output(endCode, os);
}

// Packs one code, least significant bit first, at the current width; widens
// the codes (or returns to the start width after a clear) right after it.
void LZWEncoder::output(int32_t code, std::ostream& os) {
    bitBuffer &= bitMasks[bitCount];
    if (bitCount > 0) {
        bitBuffer |= code << bitCount;
    } else {
        bitBuffer = code;
    }
    bitCount += codeWidth;
    while (bitCount >= 8) {
        char_out(static_cast<uint8_t>(bitBuffer & 0xFF), os);
        bitBuffer >>= 8;
        bitCount -= 8;
    }

    if (nextCode > maxCode || clearPending) {
        if (clearPending) {
            codeWidth = startBits;
            maxCode = MAXCODE(codeWidth);
            clearPending = false;
        } else {
            ++codeWidth;
            maxCode = codeWidth == maxCodeWidth ? codeLimit : MAXCODE(codeWidth);
        }
    }

    if (code == endCode) {
        while (bitCount > 0) {
            char_out(static_cast<uint8_t>(bitBuffer & 0xFF), os);
            bitBuffer >>= 8;
            bitCount -= 8;
        }
        flush_char(os);
    }
}

void LZWEncoder::cl_block(std::ostream& os) {
    cl_hash(hashSize);
    nextCode = clearCode + 2;
    clearPending = true;
    output(clearCode, os);
}

void LZWEncoder::cl_hash(int32_t count) {
    std::fill(hashKeys, hashKeys + count, -1);
}

void LZWEncoder::char_out(uint8_t byte, std::ostream& os) {
    packet[packetLength++] = byte;
    if (packetLength >= 254) flush_char(os);
}

void LZWEncoder::flush_char(std::ostream& os) {
    if (packetLength > 0) {
        os.put(static_cast<char>(packetLength));
        os.write(reinterpret_cast<const char*>(packet), packetLength);
        packetLength = 0;
    }
}

int32_t LZWEncoder::nextPixel() {
    if (pixelsLeft == 0) return -1;
    --pixelsLeft;
    return indexedPixels[pixelPos++];
}
