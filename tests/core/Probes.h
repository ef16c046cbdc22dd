#pragma once

// Test access to the private state of the core classes (each declares the
// matching probe as a friend), for the core and kernel tests, the
// differential fuzz target and the benchmarks.

#include <cstdint>
#include <sstream>
#include <string>

#include "encoder/Flickerloom.h"
#include "lzw/LZWEncoder.h"
#include "quantizer/NeuQuant.h"

struct FlickerloomProbe {
    static int32_t& width(Flickerloom& f) { return f.width; }
    static int32_t& height(Flickerloom& f) { return f.height; }
    static uint32_t& transparentColor(Flickerloom& f) { return f.transparentColor; }
    static int32_t& transparentIndex(Flickerloom& f) { return f.transparentIndex; }
    static int32_t& repeatCount(Flickerloom& f) { return f.repeatCount; }
    static int32_t& frameDelay(Flickerloom& f) { return f.frameDelay; }
    static bool& started(Flickerloom& f) { return f.started; }
    static bool& firstFrame(Flickerloom& f) { return f.firstFrame; }
    static bool& sizeFixed(Flickerloom& f) { return f.sizeFixed; }
    static int32_t& sampleFactor(Flickerloom& f) { return f.sampleFactor; }
    static int32_t& disposalCode(Flickerloom& f) { return f.disposalCode; }
    static int32_t& paletteSizeCode(Flickerloom& f) { return f.paletteSizeCode; }
    static int32_t& colorDepth(Flickerloom& f) { return f.colorDepth; }
    static uint32_t& rgbByteCount(Flickerloom& f) { return f.rgbByteCount; }
    // The encoder frees the table it holds, so a table put here must come
    // from malloc.
    static uint8_t*& colorTable(Flickerloom& f) { return f.colorTable; }
    static bool (&paletteEntryUsed(Flickerloom& f))[256] { return f.paletteEntryUsed; }
    static const void* image(Flickerloom& f) { return f.image; }
    static const uint8_t* rgbPixels(Flickerloom& f) { return f.rgbPixels; }
    static const uint8_t* indexedPixels(Flickerloom& f) { return f.indexedPixels; }

    static void writeLSD(Flickerloom& f) { f.writeLSD(); }
    static void writeImageDesc(Flickerloom& f) { f.writeImageDesc(); }
    static void writeGraphicCtrlExt(Flickerloom& f) { f.writeGraphicCtrlExt(); }
    static void writeNetscapeExt(Flickerloom& f) { f.writeNetscapeExt(); }
    static int32_t findClosest(Flickerloom& f, uint32_t color) { return f.findClosest(color); }

    // Every field but the stream, as text, so that two states compare with
    // a readable difference.
    static std::string fields(Flickerloom& f) {
        std::ostringstream out;
        out << "width=" << f.width << " height=" << f.height << " transparentColor=" << f.transparentColor
            << " transparentIndex=" << f.transparentIndex << " repeatCount=" << f.repeatCount
            << " frameDelay=" << f.frameDelay << " started=" << f.started << " image=" << f.image
            << " rgbPixels=" << static_cast<const void*>(f.rgbPixels) << " rgbByteCount=" << f.rgbByteCount
            << " indexedPixels=" << static_cast<const void*>(f.indexedPixels) << " colorDepth=" << f.colorDepth
            << " colorTable=" << static_cast<const void*>(f.colorTable) << " paletteSizeCode=" << f.paletteSizeCode
            << " disposalCode=" << f.disposalCode << " firstFrame=" << f.firstFrame << " sizeFixed=" << f.sizeFixed
            << " sampleFactor=" << f.sampleFactor << " used=";
        for (bool used : f.paletteEntryUsed) out << (used ? '1' : '0');
        return out.str();
    }
};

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

