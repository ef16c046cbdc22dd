#pragma once

// Access to the quantiser's and the LZW coder's private state, for the
// kernel tests and the differential fuzz target (each class declares the
// probe as a friend).

#include <cstdint>

#include "lzw/LZWEncoder.h"
#include "quantizer/NeuQuant.h"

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

// The coder's fields after encode(), as one comparable value. hashCodes
// counts only where hashKeys holds a string: elsewhere it is stale.
struct LZWEncoderProbe {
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
