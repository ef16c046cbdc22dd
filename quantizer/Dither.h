#pragma once

// Dithering: mapping a rectangle of RGB pixels to palette indices so that
// the colours a viewer averages over neighbouring pixels come closer to the
// source than the nearest entries alone would.
//
// - ordered: each pixel's colour gets a few candidate entries whose mean is
//   close to it (the first is the nearest entry, each next one the nearest
//   to the colour plus 3/4 of the error the candidates so far leave; a
//   Bayer matrix beat a 64 x 64 blue-noise tile on every bench clip by
//   blurred PSNR, 0.03 to 0.09 dB), sorted by
//   luminance; a threshold that depends only on the screen position (a
//   Bayer 8 x 8 matrix repeated over the screen) picks one. A pixel whose
//   colour does not change gets the same index in every frame that uses the
//   same palette, so an animation's still parts stay still.
// - diffusion: Floyd-Steinberg error diffusion, serpentine (even screen rows
//   left to right, odd ones right to left), 7/8 of each error carried at
//   full strength. Pixels may be marked kept: they
//   are not mapped, but the error of the colour they show passes on to their
//   neighbours, so a re-dithered patch joins what is around it.
//
// Strength runs from 0 (no dither: every pixel its nearest entry) to
// kDitherStrengthUnit (full) and scales the error carried. All of it is
// integer arithmetic: the same indices on every CPU.

#include <cstddef>
#include <cstdint>

enum class DitherMode : int32_t { none = 0, ordered = 1, diffusion = 2 };

constexpr int32_t kDitherStrengthUnit = 256;

struct DitherSettings {
    DitherMode mode = DitherMode::none;
    // 0..kDitherStrengthUnit.
    int32_t strength = kDitherStrengthUnit;
};

// A strength clamped to 0..kDitherStrengthUnit.
int32_t ditherStrengthInRange(int32_t strength);

// Where a rectangle of pixels lies on the screen; its pixels come row by
// row, `width` a row.
struct DitherArea {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;
};

// The nearest-entry lookup the caller maps with; `colorTable` holds the
// entries' colours, 3 bytes an entry, for the errors.
class PaletteLookup {
public:
    explicit PaletteLookup(const uint8_t* colorTable) : colorTable(colorTable) {}
    virtual ~PaletteLookup() = default;
    // The entry for one colour, each component 0..255.
    virtual int32_t nearest(int32_t red, int32_t green, int32_t blue) = 0;

    const uint8_t* const colorTable;
};

// Candidates the ordered dither mixes per pixel.
constexpr int32_t kOrderedCandidates = 4;

// The ordered threshold of screen pixel (x, y): 0..63.
int32_t orderedThreshold(int32_t x, int32_t y);

// The candidates for one colour, sorted by luminance (then index), into
// `candidates`.
void orderedCandidates(const uint8_t* rgb, int32_t strength, PaletteLookup& lookup,
                       uint8_t (&candidates)[kOrderedCandidates]);

// Ordered dithering of the area's pixels into `indices`. `skip` (null:
// none) marks, per pixel, those to leave alone. False, with nothing
// written, when memory runs out.
bool orderedDither(const uint8_t* rgb, const DitherArea& area, int32_t strength, PaletteLookup& lookup,
                   uint8_t* indices, const uint8_t* skip = nullptr);

// Error diffusion of the area's pixels into `indices`. `kept` (null: none)
// marks, per pixel, those to leave alone: their index is not written and
// `shownRgb` (3 bytes a pixel) gives the colour they show. False, with
// nothing written, when memory runs out.
bool diffusionDither(const uint8_t* rgb, const DitherArea& area, int32_t strength, PaletteLookup& lookup,
                     uint8_t* indices, const uint8_t* kept = nullptr, const uint8_t* shownRgb = nullptr);
