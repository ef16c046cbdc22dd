#include "quantizer/Dither.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kTileBits = 6;
constexpr int32_t kTileSize = 1 << kTileBits;
constexpr int32_t kTileRanks = kTileSize * kTileSize;

const uint16_t kBlueNoiseTile[kTileRanks] = {
#include "quantizer/BlueNoiseTile.inc"
};

// Division rounding to nearest, halves away from zero; exact for either sign.
int32_t roundedDivide(int64_t numerator, int64_t denominator) {
    const int64_t half = denominator / 2;
    return static_cast<int32_t>(numerator >= 0 ? (numerator + half) / denominator : -((-numerator + half) / denominator));
}

uint8_t clampToByte(int32_t value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

// Floyd-Steinberg weights in sixteenths: ahead in the row, then behind,
// below and ahead on the next row.
constexpr int32_t kAhead = 7;
constexpr int32_t kBelowBehind = 3;
constexpr int32_t kBelow = 5;
constexpr int32_t kBelowAhead = 1;
constexpr int32_t kWeightShift = 4;

}  // namespace

int32_t ditherStrengthInRange(int32_t strength) {
    return strength < 0 ? 0 : strength > kDitherStrengthUnit ? kDitherStrengthUnit : strength;
}

void PaletteLookup::mapMany(const uint8_t* rgb, size_t count, uint8_t* indices) {
    for (size_t i = 0; i < count; ++i) {
        indices[i] = static_cast<uint8_t>(nearest(rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]));
    }
}

int32_t orderedOffset(int32_t x, int32_t y, int32_t strength) {
    const int32_t rank = kBlueNoiseTile[(y & (kTileSize - 1)) * kTileSize + (x & (kTileSize - 1))];
    // Ranks centred on 0: (2 rank + 1 - ranks) / (2 ranks) runs -1/2 .. 1/2.
    const int64_t centred = 2 * rank + 1 - kTileRanks;
    return roundedDivide(centred * kOrderedSpread * ditherStrengthInRange(strength),
                         int64_t{2} * kTileRanks * kDitherStrengthUnit);
}

void orderedNudge(const uint8_t* rgb, const DitherArea& area, int32_t strength, uint8_t* nudged) {
    for (int32_t y = 0; y < area.height; ++y) {
        const size_t rowStart = static_cast<size_t>(y) * area.width;
        for (int32_t x = 0; x < area.width; ++x) {
            const int32_t offset = orderedOffset(area.left + x, area.top + y, strength);
            const size_t at = 3 * (rowStart + x);
            for (int32_t c = 0; c < 3; ++c) nudged[at + c] = clampToByte(rgb[at + c] + offset);
        }
    }
}

void orderedDither(const uint8_t* rgb, const DitherArea& area, int32_t strength, PaletteLookup& lookup,
                   uint8_t* indices) {
    // A row at a time through a bounded buffer, so nothing is allocated.
    constexpr int32_t kChunk = 1024;
    uint8_t nudged[3 * kChunk];
    for (int32_t y = 0; y < area.height; ++y) {
        for (int32_t x = 0; x < area.width; x += kChunk) {
            const int32_t count = area.width - x < kChunk ? area.width - x : kChunk;
            const size_t at = static_cast<size_t>(y) * area.width + x;
            orderedNudge(rgb + 3 * at, DitherArea{area.left + x, area.top + y, count, 1}, strength, nudged);
            lookup.mapMany(nudged, static_cast<size_t>(count), indices + at);
        }
    }
}

bool diffusionDither(const uint8_t* rgb, const DitherArea& area, int32_t strength, PaletteLookup& lookup,
                     const uint8_t* colorTable, uint8_t* indices, const uint8_t* kept, const uint8_t* shownRgb) {
    if (area.width <= 0 || area.height <= 0) return true;
    strength = ditherStrengthInRange(strength);
    // Errors in sixteenths for this row and the next, one pixel of margin
    // either side so the edges need no test.
    const size_t rowSlots = 3 * (static_cast<size_t>(area.width) + 2);
    auto* errors = static_cast<int32_t*>(std::calloc(2 * rowSlots, sizeof(int32_t)));
    if (!errors) return false;
    int32_t* current = errors;
    int32_t* next = errors + rowSlots;
    for (int32_t y = 0; y < area.height; ++y) {
        const bool forward = ((area.top + y) & 1) == 0;
        const int32_t step = forward ? 1 : -1;
        for (int32_t i = 0; i < area.width; ++i) {
            const int32_t x = forward ? i : area.width - 1 - i;
            const size_t at = static_cast<size_t>(y) * area.width + x;
            const uint8_t* source = rgb + 3 * at;
            int32_t* here = current + 3 * (x + 1);
            int32_t error[3];
            if (kept && kept[at]) {
                for (int32_t c = 0; c < 3; ++c) error[c] = source[c] - shownRgb[3 * at + c];
            } else {
                int32_t target[3];
                for (int32_t c = 0; c < 3; ++c) {
                    const int32_t carried = roundedDivide(int64_t{here[c]} * strength,
                                                          int64_t{kDitherStrengthUnit} << kWeightShift);
                    target[c] = clampToByte(source[c] + carried);
                }
                const int32_t index = lookup.nearest(target[0], target[1], target[2]);
                indices[at] = static_cast<uint8_t>(index);
                for (int32_t c = 0; c < 3; ++c) error[c] = target[c] - colorTable[3 * index + c];
            }
            int32_t* ahead = here + 3 * step;
            int32_t* below = next + 3 * (x + 1);
            for (int32_t c = 0; c < 3; ++c) {
                ahead[c] += kAhead * error[c];
                below[c - 3 * step] += kBelowBehind * error[c];
                below[c] += kBelow * error[c];
                below[c + 3 * step] += kBelowAhead * error[c];
            }
        }
        int32_t* done = current;
        current = next;
        next = done;
        std::memset(next, 0, rowSlots * sizeof(int32_t));
    }
    std::free(errors);
    return true;
}
