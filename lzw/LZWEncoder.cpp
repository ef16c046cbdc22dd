#include "lzw/LZWEncoder.h"

#include <algorithm>
#include <atomic>

namespace {

std::atomic<bool> plainForced{false};

}  // namespace

void LZWEncoder::forcePlain(bool force) { plainForced.store(force, std::memory_order_relaxed); }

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
    if (plainForced.load(std::memory_order_relaxed)) {
        compress(minCodeSize + 1, os);
    } else {
        compressBuffered(minCodeSize + 1, os);
    }
    os.put(0);
}

// Code widths, the clear and end codes and the first free code of a new
// code stream.
void LZWEncoder::startCodeStream(int32_t initBits) {
    startBits = initBits;
    clearPending = false;
    codeWidth = startBits;
    maxCode = MAXCODE(codeWidth);
    clearCode = 1 << (initBits - 1);
    endCode = clearCode + 1;
    nextCode = clearCode + 2;
    packetLength = 0;
}

// 8 less the doublings that take the slot count to 65536 or more.
int32_t LZWEncoder::hashShiftForSlots() {
    int32_t doublings = 0;
    for (int32_t span = hashSize; span < 65536; span *= 2) ++doublings;
    return 8 - doublings;
}

void LZWEncoder::compress(int32_t initBits, std::ostream& os) {
    startCodeStream(initBits);

    int32_t prefix = nextPixel();
    const bool anyPixel = prefix >= 0;

    const int32_t hashShift = hashShiftForSlots();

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

// Inlining the code packer into the pixel loop is worth a sixth of the
// coder's time; compilers do not do it on their own.
#if defined(__GNUC__) || defined(__clang__)
#define FLICKERLOOM_ALWAYS_INLINE __attribute__((always_inline))
#else
#define FLICKERLOOM_ALWAYS_INLINE
#endif

namespace {

constexpr int32_t kCodeBits = 12;
constexpr int32_t kStringSlotBits = 14;


// The data bytes gather unframed; sub-blocks of 254 of them go to the
// stream, each after its length byte, a run of them in one write.
class SubBlockWriter {
public:
    explicit SubBlockWriter(std::ostream& os) : os(os) {}

    // Appends the low `count` bytes (0 to 2) of `bits`. Both bytes are
    // stored either way, which keeps the packer free of branches.
    void put(uint32_t bits, int32_t count) {
        data[used] = static_cast<uint8_t>(bits);
        data[used + 1] = static_cast<uint8_t>(bits >> 8);
        used += static_cast<size_t>(count);
        if (used >= kRun * kBlock) writeBlocks(kRun);
    }

    // Writes the whole sub-blocks; hands back the data bytes of the one
    // being filled, which the plain coder then goes on with.
    int32_t finish(uint8_t* packet) {
        writeBlocks(used / kBlock);
        std::copy(data, data + used, packet);
        return static_cast<int32_t>(used);
    }

private:
    static constexpr size_t kBlock = 254;
    static constexpr size_t kRun = 16;

    void writeBlocks(size_t count) {
        for (size_t block = 0; block < count; ++block) {
            framed[block * (kBlock + 1)] = static_cast<uint8_t>(kBlock);
            std::copy(data + block * kBlock, data + (block + 1) * kBlock, framed + block * (kBlock + 1) + 1);
        }
        os.write(reinterpret_cast<const char*>(framed), static_cast<std::streamsize>(count * (kBlock + 1)));
        std::copy(data + count * kBlock, data + used, data);
        used -= count * kBlock;
    }

    std::ostream& os;
    uint8_t data[kRun * kBlock + 2];
    uint8_t framed[kRun * (kBlock + 1)];
    size_t used = 0;
};

}  // namespace

void LZWEncoder::compressBuffered(int32_t initBits, std::ostream& os) {
    // The packed string entries below hold 12-bit codes and 20-bit keys.
    if (maxCodeWidth != kCodeBits || codeLimit != 1 << kCodeBits) {
        compress(initBits, os);
        return;
    }
    startCodeStream(initBits);

    const uint8_t* pixel = indexedPixels + pixelPos;
    const uint8_t* const end = pixel + pixelsLeft;
    pixelPos += pixelsLeft;
    pixelsLeft = 0;
    const bool anyPixel = pixel != end;
    int32_t prefix = anyPixel ? *pixel++ : -1;

    const int32_t hashShift = hashShiftForSlots();

    SubBlockWriter writer(os);
    uint32_t bits = static_cast<uint32_t>(bitBuffer) & static_cast<uint32_t>(bitMasks[bitCount]);
    int32_t pending = bitCount;
    int32_t width = codeWidth;
    int32_t widthLimit = maxCode;
    bool widthReset = clearPending;
    int32_t next = nextCode;
    const auto emit = [&](int32_t code) FLICKERLOOM_ALWAYS_INLINE {
        // At most 7 pending bits and 12 of the code: two bytes at most.
        bits |= static_cast<uint32_t>(code) << pending;
        pending += width;
        writer.put(bits, pending >> 3);
        bits >>= pending & ~7;
        pending &= 7;
        if (next > widthLimit || widthReset) {
            if (widthReset) {
                width = startBits;
                widthLimit = MAXCODE(width);
                widthReset = false;
            } else {
                ++width;
                widthLimit = width == kCodeBits ? 1 << kCodeBits : MAXCODE(width);
            }
        }
    };

    // The string table as a sparse open-addressed table, a quarter full at
    // most, of entries key << 12 | code; 0 marks an empty slot, since no
    // string has code 0. A string's first slot is its pixel above its
    // prefix, folded to 14 bits: strings of one prefix, or of one pixel,
    // never share it. keyOfCode keeps the strings since the last clear for
    // the hashed table below. Both live on the stack (80 KB), where their
    // pages stay mapped from frame to frame; on the heap they cost a tenth
    // more.
    constexpr uint32_t slotMask = (1u << kStringSlotBits) - 1;
    uint32_t strings[1 << kStringSlotBits];
    int32_t keyOfCode[1 << kCodeBits];
    const auto emptyStrings = [&]() { std::fill(strings, strings + (1 << kStringSlotBits), 0u); };
    emptyStrings();
    emit(clearCode);

    for (; pixel != end; ++pixel) {
        const int32_t value = *pixel;
        const uint32_t key = static_cast<uint32_t>(value << kCodeBits | prefix);
        uint32_t slot = (static_cast<uint32_t>(value) << (kStringSlotBits - 8) ^ static_cast<uint32_t>(prefix)) &
                        slotMask;
        uint32_t entry;
        while ((entry = strings[slot]) != 0 && entry >> kCodeBits != key) slot = (slot + 1) & slotMask;
        if (entry != 0) {
            prefix = static_cast<int32_t>(entry & 0xFFF);
            continue;
        }
        emit(prefix);
        prefix = value;
        if (next < 1 << kCodeBits) {
            keyOfCode[next] = static_cast<int32_t>(key);
            strings[slot] = key << kCodeBits | static_cast<uint32_t>(next++);
        } else {
            emptyStrings();
            next = clearCode + 2;
            widthReset = true;
            emit(clearCode);
        }
    }

    // hashKeys and hashCodes as compress() leaves them, where a string is
    // stored: the last clear, then the strings since, in code order.
    cl_hash(hashSize);
    for (int32_t code = clearCode + 2; code < next; ++code) {
        const int32_t key = keyOfCode[code];
        int32_t slot = ((key >> kCodeBits) << hashShift) ^ (key & 0xFFF);
        if (hashKeys[slot] >= 0) {
            const int32_t step = slot == 0 ? 1 : hashSize - slot;
            do {
                slot -= step;
                if (slot < 0) slot += hashSize;
            } while (hashKeys[slot] >= 0);
        }
        hashKeys[slot] = key;
        hashCodes[slot] = code;
    }

    // The last codes go through the plain coder, which leaves every field
    // as compress() does.
    packetLength = writer.finish(packet);
    bitBuffer = static_cast<int32_t>(bits);
    bitCount = pending;
    codeWidth = width;
    maxCode = widthLimit;
    clearPending = widthReset;
    nextCode = next;
    if (anyPixel) output(prefix, os);
    output(endCode, os);
}
