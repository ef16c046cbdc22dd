#pragma once

// Test access to the private state of the core classes, for the core and
// kernel tests, the differential fuzz target and the benchmarks. NeuQuant
// and LZWEncoder, whose headers are not installed, declare their probes as
// friends; the encoder's are reached as described below.

#include <cstdint>
#include <sstream>
#include <string>

#include "encoder/Flickerloom.h"
#include "lzw/LZWEncoder.h"
#include "quantizer/NeuQuant.h"

// The encoder's header is installed and declares no probe: its private
// members are reached through the one door the language leaves open to
// code outside a class. An explicit instantiation may name a private
// member, and the one that FLICKERLOOM_PRIVATE_MEMBER writes hands the
// member's pointer to a function that a tag type finds. All of it is local
// to each file that includes this header, since a program may hold only one
// explicit instantiation of each.
namespace {

template <class Tag, typename Tag::type member>
struct PrivateMember {
    friend typename Tag::type memberPointer(Tag) { return member; }
};

// The tag Flickerloom_<name>: memberPointer(Flickerloom_<name>{}) is the
// pointer to the private member `name`, declared as the given type.
#define FLICKERLOOM_PRIVATE_MEMBER(name, ...)                 \
    struct Flickerloom_##name {                               \
        using declared = __VA_ARGS__;                         \
        using type = declared Flickerloom::*;                 \
        friend type memberPointer(Flickerloom_##name);        \
    };                                                        \
    template struct PrivateMember<Flickerloom_##name, &Flickerloom::name>

FLICKERLOOM_PRIVATE_MEMBER(width, int32_t);
FLICKERLOOM_PRIVATE_MEMBER(height, int32_t);
FLICKERLOOM_PRIVATE_MEMBER(transparentColor, uint32_t);
FLICKERLOOM_PRIVATE_MEMBER(transparentIndex, int32_t);
FLICKERLOOM_PRIVATE_MEMBER(repeatCount, int32_t);
FLICKERLOOM_PRIVATE_MEMBER(frameDelay, int32_t);
FLICKERLOOM_PRIVATE_MEMBER(started, bool);
FLICKERLOOM_PRIVATE_MEMBER(firstFrame, bool);
FLICKERLOOM_PRIVATE_MEMBER(sizeFixed, bool);
FLICKERLOOM_PRIVATE_MEMBER(sampleFactor, int32_t);
FLICKERLOOM_PRIVATE_MEMBER(disposalCode, int32_t);
FLICKERLOOM_PRIVATE_MEMBER(paletteSizeCode, int32_t);
FLICKERLOOM_PRIVATE_MEMBER(colorDepth, int32_t);
FLICKERLOOM_PRIVATE_MEMBER(rgbByteCount, uint32_t);
FLICKERLOOM_PRIVATE_MEMBER(colorTable, uint8_t*);
FLICKERLOOM_PRIVATE_MEMBER(paletteEntryUsed, bool[256]);
FLICKERLOOM_PRIVATE_MEMBER(image, Bitmap*);
FLICKERLOOM_PRIVATE_MEMBER(rgbPixels, uint8_t*);
FLICKERLOOM_PRIVATE_MEMBER(indexedPixels, uint8_t*);
FLICKERLOOM_PRIVATE_MEMBER(writeLSD, void());
FLICKERLOOM_PRIVATE_MEMBER(writeImageDesc, void());
FLICKERLOOM_PRIVATE_MEMBER(writeGraphicCtrlExt, void());
FLICKERLOOM_PRIVATE_MEMBER(writeNetscapeExt, void());
FLICKERLOOM_PRIVATE_MEMBER(findClosest, int32_t(uint32_t) const);

#undef FLICKERLOOM_PRIVATE_MEMBER

struct FlickerloomProbe {
    static int32_t& width(Flickerloom& f) { return f.*memberPointer(Flickerloom_width{}); }
    static int32_t& height(Flickerloom& f) { return f.*memberPointer(Flickerloom_height{}); }
    static uint32_t& transparentColor(Flickerloom& f) { return f.*memberPointer(Flickerloom_transparentColor{}); }
    static int32_t& transparentIndex(Flickerloom& f) { return f.*memberPointer(Flickerloom_transparentIndex{}); }
    static int32_t& repeatCount(Flickerloom& f) { return f.*memberPointer(Flickerloom_repeatCount{}); }
    static int32_t& frameDelay(Flickerloom& f) { return f.*memberPointer(Flickerloom_frameDelay{}); }
    static bool& started(Flickerloom& f) { return f.*memberPointer(Flickerloom_started{}); }
    static bool& firstFrame(Flickerloom& f) { return f.*memberPointer(Flickerloom_firstFrame{}); }
    static bool& sizeFixed(Flickerloom& f) { return f.*memberPointer(Flickerloom_sizeFixed{}); }
    static int32_t& sampleFactor(Flickerloom& f) { return f.*memberPointer(Flickerloom_sampleFactor{}); }
    static int32_t& disposalCode(Flickerloom& f) { return f.*memberPointer(Flickerloom_disposalCode{}); }
    static int32_t& paletteSizeCode(Flickerloom& f) { return f.*memberPointer(Flickerloom_paletteSizeCode{}); }
    static int32_t& colorDepth(Flickerloom& f) { return f.*memberPointer(Flickerloom_colorDepth{}); }
    static uint32_t& rgbByteCount(Flickerloom& f) { return f.*memberPointer(Flickerloom_rgbByteCount{}); }
    // The encoder frees the table it holds, so a table put here must come
    // from malloc.
    static uint8_t*& colorTable(Flickerloom& f) { return f.*memberPointer(Flickerloom_colorTable{}); }
    static bool (&paletteEntryUsed(Flickerloom& f))[256] { return f.*memberPointer(Flickerloom_paletteEntryUsed{}); }
    static const void* image(Flickerloom& f) { return f.*memberPointer(Flickerloom_image{}); }
    static const uint8_t* rgbPixels(Flickerloom& f) { return f.*memberPointer(Flickerloom_rgbPixels{}); }
    static const uint8_t* indexedPixels(Flickerloom& f) { return f.*memberPointer(Flickerloom_indexedPixels{}); }

    static void writeLSD(Flickerloom& f) { (f.*memberPointer(Flickerloom_writeLSD{}))(); }
    static void writeImageDesc(Flickerloom& f) { (f.*memberPointer(Flickerloom_writeImageDesc{}))(); }
    static void writeGraphicCtrlExt(Flickerloom& f) { (f.*memberPointer(Flickerloom_writeGraphicCtrlExt{}))(); }
    static void writeNetscapeExt(Flickerloom& f) { (f.*memberPointer(Flickerloom_writeNetscapeExt{}))(); }
    static int32_t findClosest(Flickerloom& f, uint32_t color) {
        return (f.*memberPointer(Flickerloom_findClosest{}))(color);
    }

    // Every field but the stream, as text, so that two states compare with
    // a readable difference.
    static std::string fields(Flickerloom& f) {
        std::ostringstream out;
        out << "width=" << width(f) << " height=" << height(f) << " transparentColor=" << transparentColor(f)
            << " transparentIndex=" << transparentIndex(f) << " repeatCount=" << repeatCount(f)
            << " frameDelay=" << frameDelay(f) << " started=" << started(f) << " image=" << image(f)
            << " rgbPixels=" << static_cast<const void*>(rgbPixels(f)) << " rgbByteCount=" << rgbByteCount(f)
            << " indexedPixels=" << static_cast<const void*>(indexedPixels(f)) << " colorDepth=" << colorDepth(f)
            << " colorTable=" << static_cast<const void*>(colorTable(f)) << " paletteSizeCode=" << paletteSizeCode(f)
            << " disposalCode=" << disposalCode(f) << " firstFrame=" << firstFrame(f) << " sizeFixed=" << sizeFixed(f)
            << " sampleFactor=" << sampleFactor(f) << " used=";
        for (bool used : paletteEntryUsed(f)) out << (used ? '1' : '0');
        return out.str();
    }
};

}  // namespace

struct NeuQuantProbe {
    static int32_t (&neurons(NeuQuant& q))[256][4] { return q.neurons; }
    static int32_t (&searchStart(NeuQuant& q))[256] { return q.searchStart; }
    static int32_t (&biases(NeuQuant& q))[256] { return q.biases; }
    static int32_t (&frequencies(NeuQuant& q))[256] { return q.frequencies; }
    static int32_t (&neighborWeights(NeuQuant& q))[32] { return q.neighborWeights; }
    static int32_t sampleFactor(const NeuQuant& q) { return q.sampleFactor; }
    static int32_t rateDecrement(const NeuQuant& q) { return q.rateDecrement; }
    static void computeNeighborWeights(NeuQuant& q, int32_t rate, int32_t size) {
        q.computeNeighborWeights(rate, size);
    }
};

struct LZWEncoderProbe {
    static int32_t nextCode(LZWEncoder& e) { return e.nextCode; }

    // The coder's fields after encode(), as one comparable value. hashCodes
    // counts only where hashKeys holds a string: elsewhere it is stale.
    struct Fields {
        int64_t pixelsLeft, pixelPos;
        int32_t codeWidth, maxCode, nextCode, startBits, clearCode, endCode, bitBuffer, bitCount, packetLength;
        bool clearPending;
        int32_t hashKeys[5003];
        int32_t hashCodes[5003];

        bool operator==(const Fields& other) const {
            if (pixelsLeft != other.pixelsLeft || pixelPos != other.pixelPos || codeWidth != other.codeWidth ||
                maxCode != other.maxCode || nextCode != other.nextCode || startBits != other.startBits ||
                clearCode != other.clearCode || endCode != other.endCode || bitBuffer != other.bitBuffer ||
                bitCount != other.bitCount || packetLength != other.packetLength ||
                clearPending != other.clearPending) {
                return false;
            }
            for (int32_t slot = 0; slot < 5003; ++slot) {
                if (hashKeys[slot] != other.hashKeys[slot]) return false;
                if (hashKeys[slot] >= 0 && hashCodes[slot] != other.hashCodes[slot]) return false;
            }
            return true;
        }
    };

    static Fields fields(const LZWEncoder& e) {
        Fields f{e.pixelsLeft, e.pixelPos,  e.codeWidth, e.maxCode,      e.nextCode,     e.startBits, e.clearCode,
                 e.endCode,    e.bitBuffer, e.bitCount,  e.packetLength, e.clearPending, {},          {}};
        for (int32_t slot = 0; slot < 5003; ++slot) {
            f.hashKeys[slot] = e.hashKeys[slot];
            f.hashCodes[slot] = e.hashCodes[slot];
        }
        return f;
    }
};

