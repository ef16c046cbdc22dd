#pragma once

// Lossy LZW: GIF image data whose code strings may stand for pixels that are
// close to, not equal to, the indices given, so that strings run longer and
// the data gets smaller.
//
// Layout as LZWEncoder's: the minimum code size byte 8, the code stream (a
// clear code first and whenever the 4096-code table fills, widths 9 to 12)
// in sub-blocks of at most 254 bytes, the block terminator.
//
// Bound: the distance of two colours is the sum of the absolute differences
// of their red, green and blue. Every pixel shows a colour no more than
// lossyBound(level) further from its target than its input index's colour:
// distance(target, shown) <= distance(target, input colour) + level / 2.
// Within that, another index is taken only when it is within the bound of
// the input colour plus the error carried from the pixels before it in the
// row: half of each pixel's error (shown against input colour plus carried)
// goes on to the next pixel; a row starts with none, and a transparent pixel
// passes none on. A run of errors of one sign is cut short so, and errors
// read as fine noise, not as smears.
//
// Search: at each code, of the strings in the table whose every pixel may
// show its index, the one with the highest score, length x (bound + 1) less
// the sum of its pixels' errors against the carried targets, found by a
// bounded depth-first search that weighs the closest colour first.
// Deterministic, integer arithmetic.
//
// Transparency: a pixel whose input index is the transparent index shows that
// index; no other pixel ever shows it.

#include <cstdint>
#include <memory>
#include <vector>

// The largest extra error (sum of absolute RGB differences) a pixel may take
// at `level`. Level 0 codes the indices exactly; at level 1 (bound 0) only an
// entry of the very same colour may stand for another.
constexpr int32_t lossyBound(int32_t level) { return level / 2; }

// Codes width x height palette indices as GIF image data, in the same layout as LZWEncoder
// (min code size byte 8, sub-blocks of at most 254 bytes ... terminator), appended to `out`.
// While extending a code string it accepts the next pixel when the colour the string gives it is
// within an error bound that grows with `level`, carrying the error along the row (so it reads
// as fine noise, not smears). A pixel whose index is `transparentIndex` only ever matches that
// index, and an opaque pixel never takes it; -1 means no transparent index.
// `indices` is in/out: on return it holds what a decoder will show (the index actually coded
// for every pixel), so a caller that tracks the screen can update it.
// `targetRgb` (3 bytes a pixel, may be null) is the colour each pixel should show; null means the
// palette colour of its input index. `palette` is 768 bytes (256 RGB entries).
// level 0 writes exactly LZWEncoder's bytes. Deterministic, integer arithmetic only.
// False (out and indices unchanged) when memory runs out or the arguments are bad.
bool encodeLossyImageData(uint8_t* indices, int32_t width, int32_t height, const uint8_t* palette,
                          const uint8_t* targetRgb, int32_t transparentIndex, int32_t level,
                          std::vector<uint8_t>& out);

struct LossyLZWTables;

// The same coder with its tables (some 600 KB) kept from call to call, for a
// caller that codes many frames; encode() is encodeLossyImageData().
class LossyLZWCoder {
public:
    LossyLZWCoder();
    ~LossyLZWCoder();
    LossyLZWCoder(const LossyLZWCoder&) = delete;
    LossyLZWCoder& operator=(const LossyLZWCoder&) = delete;

    bool encode(uint8_t* indices, int32_t width, int32_t height, const uint8_t* palette, const uint8_t* targetRgb,
                int32_t transparentIndex, int32_t level, std::vector<uint8_t>& out);

    // true: every later call takes the plain reference search; false: back
    // to the faster one. Both write the same bytes.
    static void forcePlain(bool force);

private:
    std::unique_ptr<LossyLZWTables> tables;
};
