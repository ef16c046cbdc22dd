#pragma once

// Lloyd (k-means) refinement of a frame's 256-entry palette, seeded with the
// trained one.
//
// Each step assigns every pixel to its nearest palette entry by squared RGB
// distance, the lowest index on ties, then moves each entry that got pixels
// to the rounded mean of them: per component (sum + count / 2) / count, in
// integers, so halves round up. The entries that got no pixels, lowest
// index first, each take the frame's colour of the largest error (its
// pixels times its squared distance to its entry in the step; equal errors
// to the lower colour 0xRRGGBB), each pick lowering the others' errors to
// what the new entry would leave them. Only the worst 8 colours per such
// entry are looked at; colours without error are never taken, so those
// entries may stay. After the last step every pixel gets the index of its
// nearest entry in the final palette. No step can raise the total squared
// error, so the result is never worse than the seed palette's nearest
// mapping.
//
// Everything is integer arithmetic: every CPU and kernel set gives the same
// palette and indices.

#include <cstddef>
#include <cstdint>

struct RefineKernels;

constexpr int32_t kMaxRefineSteps = 16;

// A step count clamped to 0..kMaxRefineSteps.
int32_t refineStepsInRange(int32_t steps);

// The index of the entry of `colorTable` (768 bytes, entry k at 3k..3k + 2)
// nearest to the colour by squared distance, the lowest index on ties.
int32_t nearestPaletteEntry(const uint8_t* colorTable, int32_t red, int32_t green, int32_t blue);

// Runs `steps` (refineStepsInRange) Lloyd steps over the `pixelCount` RGB
// triples at `rgb` on `colorTable`, in place, then writes each pixel's
// final index to `indices` and sets `entryUsed` for every index written.
// Takes the CPU's kernels unless the plain path is forced. False, with
// nothing written, when memory runs out. Touches nothing but its
// arguments: safe on any thread.
bool refinePalette(const uint8_t* rgb, uint32_t pixelCount, int32_t steps, uint8_t* colorTable, uint8_t* indices,
                   bool (&entryUsed)[256]);

// refinePalette with the given kernels; null takes the plain path, which
// searches all 256 entries for every pixel.
bool refinePaletteWith(const RefineKernels* kernels, const uint8_t* rgb, uint32_t pixelCount, int32_t steps,
                       uint8_t* colorTable, uint8_t* indices, bool (&entryUsed)[256]);
