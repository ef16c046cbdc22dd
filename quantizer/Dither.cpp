#include "quantizer/Dither.h"

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kBayerBits = 3;
constexpr int32_t kThresholdLevels = 1 << (2 * kBayerBits);

uint8_t clampToByte(int32_t value) { return static_cast<uint8_t>(value < 0 ? 0 : value > 255 ? 255 : value); }

// Division rounding to nearest, halves away from zero; exact for either sign.
int32_t roundedDivide(int64_t numerator, int64_t denominator) {
    const int64_t half = denominator / 2;
    return static_cast<int32_t>(numerator >= 0 ? (numerator + half) / denominator : -((-numerator + half) / denominator));
}

// Full strength carries 3/4 of the candidates' error into the next: on the
// bench clips, 0.5 dB more plain PSNR and 1-2% smaller files than carrying
// all of it, at the same blurred PSNR (+0.06 dB on mandelbrot, -0.06 on a
// photo pan).
constexpr int64_t kOrderedCarriedQuarters = 3;

int32_t scaledError(int32_t error, int32_t strength) {
    return roundedDivide(int64_t{error} * strength * kOrderedCarriedQuarters, int64_t{kDitherStrengthUnit} * 4);
}

int32_t luminance(const uint8_t* color) { return 299 * color[0] + 587 * color[1] + 114 * color[2]; }

// Remembers each colour's sorted candidates: frames repeat colours a lot,
// and the candidates depend on nothing else.
class CandidateCache {
public:
    static constexpr uint32_t kSlots = 1u << 14;

    bool allocate() {
        slots = static_cast<Slot*>(std::calloc(kSlots, sizeof(Slot)));
        return slots != nullptr;
    }
    ~CandidateCache() { std::free(slots); }

    const uint8_t* candidatesFor(const uint8_t* rgb, int32_t strength, PaletteLookup& lookup) {
        const uint32_t color = static_cast<uint32_t>(rgb[0] << 16 | rgb[1] << 8 | rgb[2]);
        Slot& slot = slots[((color * 2654435761u) >> 18) & (kSlots - 1)];
        if (slot.key != color + 1) {
            orderedCandidates(rgb, strength, lookup, slot.candidates);
            slot.key = color + 1;
        }
        return slot.candidates;
    }

private:
    struct Slot {
        // Colour plus one; 0 for an empty slot.
        uint32_t key;
        uint8_t candidates[kOrderedCandidates];
    };
    Slot* slots = nullptr;
};

// Floyd-Steinberg weights in sixteenths: ahead in the row, then behind,
// below and ahead on the next row.
constexpr int32_t kAhead = 7;
constexpr int32_t kBelowBehind = 3;
constexpr int32_t kBelow = 5;
constexpr int32_t kBelowAhead = 1;
constexpr int32_t kWeightShift = 4;
// Full strength carries 7/8 of each error on: carrying all of it lets error
// pile up on textured pictures until it breaks out as stray specks of far
// colours (on a photo pan, blurred PSNR 41.8 dB carrying all, 43.4 at 7/8).
constexpr int64_t kCarriedEighths = 7;
constexpr int64_t kCarriedDenominator = int64_t{kDitherStrengthUnit} << (kWeightShift + 3);

}  // namespace

int32_t ditherStrengthInRange(int32_t strength) {
    return strength < 0 ? 0 : strength > kDitherStrengthUnit ? kDitherStrengthUnit : strength;
}

int32_t orderedThreshold(int32_t x, int32_t y) {
    // The recursive Bayer matrix: each bit of the position, lowest first,
    // picks the next two bits of the threshold, highest first, from
    // 0 2 / 3 1.
    int32_t threshold = 0;
    for (int32_t bit = 0; bit < kBayerBits; ++bit) {
        const int32_t column = (x >> bit) & 1;
        const int32_t row = (y >> bit) & 1;
        threshold = threshold << 2 | (2 * (column ^ row) + row);
    }
    return threshold;
}

void orderedCandidates(const uint8_t* rgb, int32_t strength, PaletteLookup& lookup,
                       uint8_t (&candidates)[kOrderedCandidates]) {
    strength = ditherStrengthInRange(strength);
    int32_t error[3] = {0, 0, 0};
    for (int32_t k = 0; k < kOrderedCandidates; ++k) {
        const int32_t index = lookup.nearest(clampToByte(rgb[0] + scaledError(error[0], strength)),
                                             clampToByte(rgb[1] + scaledError(error[1], strength)),
                                             clampToByte(rgb[2] + scaledError(error[2], strength)));
        candidates[k] = static_cast<uint8_t>(index);
        for (int32_t c = 0; c < 3; ++c) error[c] += rgb[c] - lookup.colorTable[3 * index + c];
    }
    // Insertion sort by luminance, then index.
    const auto before = [&](uint8_t a, uint8_t b) {
        const int32_t la = luminance(lookup.colorTable + 3 * a);
        const int32_t lb = luminance(lookup.colorTable + 3 * b);
        return la != lb ? la < lb : a < b;
    };
    for (int32_t k = 1; k < kOrderedCandidates; ++k) {
        const uint8_t moving = candidates[k];
        int32_t j = k;
        for (; j > 0 && before(moving, candidates[j - 1]); --j) candidates[j] = candidates[j - 1];
        candidates[j] = moving;
    }
}

bool orderedDither(const uint8_t* rgb, const DitherArea& area, int32_t strength, PaletteLookup& lookup,
                   uint8_t* indices, const uint8_t* skip) {
    CandidateCache cache;
    if (!cache.allocate()) return false;
    for (int32_t y = 0; y < area.height; ++y) {
        for (int32_t x = 0; x < area.width; ++x) {
            const size_t at = static_cast<size_t>(y) * area.width + x;
            if (skip && skip[at]) continue;
            const uint8_t* candidates = cache.candidatesFor(rgb + 3 * at, strength, lookup);
            const int32_t pick = orderedThreshold(area.left + x, area.top + y) * kOrderedCandidates / kThresholdLevels;
            indices[at] = candidates[pick];
        }
    }
    return true;
}

bool diffusionDither(const uint8_t* rgb, const DitherArea& area, int32_t strength, PaletteLookup& lookup,
                     uint8_t* indices, const uint8_t* kept, const uint8_t* shownRgb) {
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
                    const int64_t carried = int64_t{here[c]} * strength * kCarriedEighths;
                    target[c] = clampToByte(source[c] + roundedDivide(carried, kCarriedDenominator));
                }
                const int32_t index = lookup.nearest(target[0], target[1], target[2]);
                indices[at] = static_cast<uint8_t>(index);
                for (int32_t c = 0; c < 3; ++c) error[c] = target[c] - lookup.colorTable[3 * index + c];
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
