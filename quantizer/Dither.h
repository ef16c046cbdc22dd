#pragma once

// Dithering: mapping a rectangle of RGB pixels to palette indices so that
// the colours a viewer averages over neighbouring pixels come closer to the
// source than the nearest entries alone would.
//
// - ordered: each pixel is nudged along the grey axis by a threshold that
//   depends only on its screen position (a 64 x 64 blue-noise tile repeated
//   over the screen), then mapped. A pixel whose colour does not change gets
//   the same index in every frame that uses the same palette, so an
//   animation's still parts stay still.
// - diffusion: Floyd-Steinberg error diffusion, serpentine (even screen rows
//   left to right, odd ones right to left). Pixels may be marked kept: they
//   are not mapped, but the error of the colour they show passes on to their
//   neighbours, so a re-dithered patch joins what is around it.
//
// Strength runs from 0 (no dither) to kDitherStrengthUnit (full). All of it
// is integer arithmetic: the same indices on every CPU.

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

// The palette lookup the caller maps with, so that dithering picks entries
// exactly as the caller's undithered mapping would for the same colours.
class PaletteLookup {
public:
    virtual ~PaletteLookup() = default;
    // The entry for one colour, each component 0..255.
    virtual int32_t nearest(int32_t red, int32_t green, int32_t blue) = 0;
    // nearest() of `count` RGB triples; override with a faster path that
    // gives the same indices.
    virtual void mapMany(const uint8_t* rgb, size_t count, uint8_t* indices);
};

// The ordered nudge, in colour levels, of screen pixel (x, y) at `strength`:
// at full strength -kOrderedSpread / 2 .. kOrderedSpread / 2.
constexpr int32_t kOrderedSpread = 32;
int32_t orderedOffset(int32_t x, int32_t y, int32_t strength);

// The nudged colours of the area's pixels, clamped to 0..255, into `nudged`
// (3 bytes a pixel, as many as `rgb`).
void orderedNudge(const uint8_t* rgb, const DitherArea& area, int32_t strength, uint8_t* nudged);

// Ordered dithering of the area's pixels into `indices`.
void orderedDither(const uint8_t* rgb, const DitherArea& area, int32_t strength, PaletteLookup& lookup,
                   uint8_t* indices);

// Error diffusion of the area's pixels into `indices`; `colorTable` holds
// the entries' colours (3 bytes an entry) that `lookup` chooses from.
// `kept` (null: none) marks, per pixel, those to leave alone: their index
// is not written and `shownRgb` (3 bytes a pixel) gives the colour they
// show. False, with nothing written, when memory runs out.
bool diffusionDither(const uint8_t* rgb, const DitherArea& area, int32_t strength, PaletteLookup& lookup,
                     const uint8_t* colorTable, uint8_t* indices, const uint8_t* kept = nullptr,
                     const uint8_t* shownRgb = nullptr);
