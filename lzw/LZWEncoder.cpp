#include "lzw/LZWEncoder.h"

#include <algorithm>
#include <atomic>
#include <new>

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
void LZWEncoder::encode(std::ostream& os, LZWCoderTables* tables) {
    os.put(static_cast<char>(minCodeSize));
    pixelsLeft = static_cast<int64_t>(imageWidth) * static_cast<int64_t>(imageHeight);
    pixelPos = 0;
    const bool plain = plainForced.load(std::memory_order_relaxed);
    LZWCoderTables* const ownTables = plain || tables ? nullptr : newTables();
    LZWCoderTables* const buffered = plain ? nullptr : tables ? tables : ownTables;
    if (buffered) {
        compressBuffered(minCodeSize + 1, os, *buffered);
    } else {
        compress(minCodeSize + 1, os);
    }
    deleteTables(ownTables);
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

// The pixel step and its conditional moves belong inlined in the pixel loop;
// compilers do not always do it on their own.
#if defined(__GNUC__) || defined(__clang__)
#define FLICKERLOOM_ALWAYS_INLINE __attribute__((always_inline))
#else
#define FLICKERLOOM_ALWAYS_INLINE
#endif

namespace {

constexpr int32_t kCodeBits = 12;
constexpr uint32_t kCodeCount = 1u << kCodeBits;
constexpr uint32_t kSlotCount = 1u << 16;
// A string's first slot is at most the last start plus the last code, and
// the search from there passes fewer strings than there are codes: it
// never runs past the end of the table.
constexpr uint32_t kStartSpan = kSlotCount - 2 * kCodeCount;
constexpr size_t kBlock = 254;

// Where the strings ending in each pixel value start in the string table:
// spread over it by a multiplicative hash, so that an image of a few
// colours, whatever their indices, fills it as evenly as a photograph. A
// string's first slot is its pixel's start plus its prefix code.
struct PixelStarts {
    uint32_t start[256];
    constexpr PixelStarts() : start() {
        for (uint32_t value = 0; value < 256; ++value) {
            start[value] = static_cast<uint32_t>(static_cast<uint64_t>(value * 0x9E3779B1u) * kStartSpan >> 32);
        }
    }
};
constexpr PixelStarts kPixelStarts;

}  // namespace

// 160 KB: on the heap, kept by the caller from image to image; too big for
// a small thread's stack or for static thread-local storage, which every
// thread of a program would carry.
struct LZWCoderTables {
    // The string table, sparse (fewer than 4096 strings in 65536 slots) to
    // keep strings apart: each slot holds a string's code, 0 when empty (no
    // string has code 0). A slot is found from the string's last pixel and
    // its prefix code alone, and the key of the code found there tells
    // whether it is that string.
    uint16_t codeOfSlot[kSlotCount];
    // The key of each code made since the last clear: pixel << 12 | prefix
    // code. That prefix is the code sent when the code was made, so the
    // keys also list the codes sent, in order; at 4096, the key of the miss
    // that found no free code, whose prefix goes out before the clear code.
    uint32_t keyOfCode[kCodeCount + 1];
    // Packed bytes not yet sent: at most a sub-block's worth and a table's
    // codes (fewer than 4096, of 12 bits at most), and 8 for the packer's
    // whole-word stores.
    uint8_t data[8192];
    uint8_t framed[8192 / kBlock * (kBlock + 1)];
};

LZWCoderTables* LZWEncoder::newTables() { return new (std::nothrow) LZWCoderTables(); }

void LZWEncoder::deleteTables(LZWCoderTables* tables) { delete tables; }

namespace {

// A miss (code 0 in `prefix`) makes the pixel the new prefix, gives the
// slot the next free code and uses that code up; a hit leaves the code as
// the prefix and in the slot. Which it is changes at random from pixel to
// pixel in a photograph: a branch would mispredict on half of them, so both
// outcomes are computed and picked by conditional moves, which compilers do
// not reliably emit for this on their own.
FLICKERLOOM_ALWAYS_INLINE inline void takeHitOrMiss(uint32_t value, uint32_t& prefix, uint32_t& stored,
                                                    uint32_t& next) {
#if (defined(__GNUC__) || defined(__clang__)) && (defined(__x86_64__) || defined(__i386__))
    stored = prefix;
    asm("cmpl $1, %[prefix]\n\t"
        "cmovb %[next], %[stored]\n\t"
        "cmovb %[value], %[prefix]\n\t"
        "adcl $0, %[next]"
        : [prefix] "+r"(prefix), [stored] "+r"(stored), [next] "+r"(next)
        : [value] "r"(value)
        : "cc");
#else
    const bool miss = prefix == 0;
    stored = miss ? next : prefix;
    prefix = miss ? value : prefix;
    next += miss;
#endif
}

// The width of a code sent while `next` is the next free code: the start
// width, widened while `next` is above 2^width, up to 12 bits.
int32_t widthAt(uint32_t next, int32_t startBits) {
    int32_t width = startBits;
    while (width < kCodeBits && next > 1u << width) ++width;
    return width;
}

// Packs codes least significant bit first into whole bytes and sends them
// in sub-blocks of 254, each after its length byte, a table's worth of
// them in one write.
class CodePacker {
public:
    CodePacker(std::ostream& os, LZWCoderTables& tables, uint32_t bits, int32_t bitCount)
        : os(os), tables(tables), bits(bits), pending(bitCount) {}

    void put(uint32_t code, uint32_t width) {
        bits |= static_cast<uint64_t>(code) << pending;
        pending += width;
        store();
    }

    // The codes sent while the next free code went from `first` to `next`,
    // the prefixes in keys[first, next), in runs of one width.
    void putSent(const uint32_t* keys, uint32_t first, uint32_t next, int32_t startBits) {
        for (uint32_t sentAt = first; sentAt < next;) {
            const int32_t width = widthAt(sentAt, startBits);
            const uint32_t runEnd = width == kCodeBits ? next : std::min(next, (1u << width) + 1);
            putRun(keys + sentAt, runEnd - sentAt, static_cast<uint32_t>(width));
            sentAt = runEnd;
        }
    }

    void sendWholeBlocks() {
        const size_t blocks = used / kBlock;
        for (size_t block = 0; block < blocks; ++block) {
            tables.framed[block * (kBlock + 1)] = static_cast<uint8_t>(kBlock);
            std::copy(tables.data + block * kBlock, tables.data + (block + 1) * kBlock,
                      tables.framed + block * (kBlock + 1) + 1);
        }
        os.write(reinterpret_cast<const char*>(tables.framed), static_cast<std::streamsize>(blocks * (kBlock + 1)));
        std::copy(tables.data + blocks * kBlock, tables.data + used, tables.data);
        used -= blocks * kBlock;
    }

    // The bytes of the sub-block being filled, and the bits short of a byte.
    int32_t unsentBytes(uint8_t* packet) const {
        std::copy(tables.data, tables.data + used, packet);
        return static_cast<int32_t>(used);
    }
    int32_t bitBuffer() const { return static_cast<int32_t>(bits); }
    int32_t bitCount() const { return static_cast<int32_t>(pending); }

private:
    // The pending bits (under 8) go out as whole bytes: all 8 bytes of the
    // buffer are stored, the full ones counted, so no branch is needed.
    // Low byte first on any CPU; compilers make it one store where that is
    // the CPU's own order.
    void store() {
        uint8_t* const out = tables.data + used;
        for (int32_t byte = 0; byte < 8; ++byte) out[byte] = static_cast<uint8_t>(bits >> (8 * byte));
        used += pending >> 3;
        bits >>= pending & ~7u;
        pending &= 7;
    }

    // Four codes of one width (48 bits at most) joined before they are
    // packed: a quarter of the stores and shifts.
    void putRun(const uint32_t* keys, uint32_t count, uint32_t width) {
        constexpr uint32_t kCode = kCodeCount - 1;
        uint32_t k = 0;
        for (; k + 4 <= count; k += 4) {
            const uint64_t four = (keys[k] & kCode) | static_cast<uint64_t>(keys[k + 1] & kCode) << width |
                                  static_cast<uint64_t>(keys[k + 2] & kCode) << 2 * width |
                                  static_cast<uint64_t>(keys[k + 3] & kCode) << 3 * width;
            bits |= four << pending;
            pending += 4 * width;
            store();
        }
        for (; k < count; ++k) put(keys[k] & kCode, width);
    }

    std::ostream& os;
    LZWCoderTables& tables;
    uint64_t bits;
    uint32_t pending;
    size_t used = 0;
};

// Where the coder is in the image: the next pixel, the code of the string
// that the pixels before it end with, and the next free code.
struct Scan {
    const uint8_t* pixel;
    uint32_t prefix;
    uint32_t next;
};

// Codes the pixels from scan.pixel on until the string table is full (a
// miss found no free code: next is past the last code) or the pixels run
// out. Out of line, so that the loop keeps all it needs in registers.
#if defined(__GNUC__) || defined(__clang__)
__attribute__((noinline))
#endif
void scanPixels(Scan& scan, const uint8_t* end, LZWCoderTables& tables, uint16_t* const* pixelSlots) {
    const uint8_t* pixel = scan.pixel;
    uint32_t prefix = scan.prefix;
    uint32_t next = scan.next;
    uint32_t* const keyOfCode = tables.keyOfCode;
    const auto step = [&](uint32_t value) FLICKERLOOM_ALWAYS_INLINE {
        const uint32_t key = value << kCodeBits | prefix;
        uint16_t* slot = pixelSlots[value] + prefix;
        uint32_t code = *slot;
        // A code with another key is another string's, which took the slot
        // first: look on. keyOfCode[0] holds the key looked up, so that an
        // empty slot ends the search; this branch hardly ever goes this way.
        keyOfCode[0] = key;
        if (keyOfCode[code] != key) {
            do {
                code = *++slot;
            } while (keyOfCode[code] != key);
        }
        // Written at the next free code, which a hit leaves free.
        keyOfCode[next] = key;
        prefix = code;
        uint32_t stored;
        takeHitOrMiss(value, prefix, stored, next);
        *slot = static_cast<uint16_t>(stored);
    };
    const uint8_t* const last = end - 1;
    while (pixel < last && next <= kCodeCount) {
        // Each pixel uses up one free code at most: these cannot fill the
        // table before the last of them.
        const uint8_t* const stop = pixel + std::min<size_t>(static_cast<size_t>(last - pixel), kCodeCount + 1 - next);
        for (; pixel < stop; ++pixel) {
#if defined(__GNUC__) || defined(__clang__)
            // The slot the next pixel looks up if this one misses, which is
            // known now; after a hit it depends on this lookup.
            __builtin_prefetch(pixelSlots[pixel[1]] + *pixel);
#endif
            step(*pixel);
        }
    }
    if (pixel == last && next <= kCodeCount) step(*pixel++);
    scan = {pixel, prefix, next};
}

}  // namespace

void LZWEncoder::compressBuffered(int32_t initBits, std::ostream& os, LZWCoderTables& tables) {
    // The string table holds 12-bit codes and 20-bit keys.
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

    const uint32_t first = static_cast<uint32_t>(clearCode) + 2;
    uint16_t* const slots = tables.codeOfSlot;
    uint32_t* const keyOfCode = tables.keyOfCode;
    uint16_t* pixelSlots[256];
    for (uint32_t value = 0; value < 256; ++value) pixelSlots[value] = slots + kPixelStarts.start[value];
    std::fill(slots, slots + kSlotCount, 0);

    CodePacker packer(os, tables, static_cast<uint32_t>(bitBuffer) & static_cast<uint32_t>(bitMasks[bitCount]), bitCount);
    packer.put(static_cast<uint32_t>(clearCode), static_cast<uint32_t>(startBits));

    Scan scan{pixel, 0, first};
    if (anyPixel) {
        scan.prefix = *scan.pixel++;
        for (;;) {
            scanPixels(scan, end, tables, pixelSlots);
            // The miss that found no free code: its prefix went out but made
            // no string; the clear code follows and the table starts again.
            if (scan.next > kCodeCount) {
                packer.putSent(keyOfCode, first, kCodeCount + 1, startBits);
                packer.put(static_cast<uint32_t>(clearCode), kCodeBits);
                packer.sendWholeBlocks();
                std::fill(slots, slots + kSlotCount, 0);
                scan.next = first;
            }
            if (scan.pixel == end) break;
        }
    }
    const uint32_t next = scan.next;
    const uint32_t prefix = scan.prefix;
    packer.putSent(keyOfCode, first, next, startBits);
    packer.sendWholeBlocks();

    // hashKeys and hashCodes as compress() leaves them, where a string is
    // stored: the last clear, then the strings since, in code order.
    const int32_t hashShift = hashShiftForSlots();
    cl_hash(hashSize);
    for (uint32_t code = first; code < next; ++code) {
        const int32_t key = static_cast<int32_t>(keyOfCode[code]);
        int32_t slot = ((key >> kCodeBits) << hashShift) ^ (key & 0xFFF);
        if (hashKeys[slot] >= 0) {
            const int32_t step = slot == 0 ? 1 : hashSize - slot;
            do {
                slot -= step;
                if (slot < 0) slot += hashSize;
            } while (hashKeys[slot] >= 0);
        }
        hashKeys[slot] = key;
        hashCodes[slot] = static_cast<int32_t>(code);
    }

    // The last codes go through the plain coder, which leaves every field
    // as compress() does.
    packetLength = packer.unsentBytes(packet);
    bitBuffer = packer.bitBuffer();
    bitCount = packer.bitCount();
    codeWidth = widthAt(next, startBits);
    maxCode = codeWidth == kCodeBits ? codeLimit : MAXCODE(codeWidth);
    clearPending = false;
    nextCode = static_cast<int32_t>(next);
    if (anyPixel) output(static_cast<int32_t>(prefix), os);
    output(endCode, os);
}
