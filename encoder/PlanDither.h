#pragma once

// Dithering in the optimising mode (FramePlanner.h). Internal to the core.
//
// Ordered dithering goes with the analysis: it depends on nothing but each
// pixel's colour, its screen position and the palette, so a pixel whose
// source stays the same keeps its index while the palette stays, and kept
// pixels stay kept. Error diffusion goes with the ordered stage: it re-dithers
// only the changed pixels, seeded with the errors of what the canvas shows
// around and among them.
//
// Neither touches a palette of exact colours (it gives every written pixel
// its own colour) or one without colours to choose.

#include <cstdint>

#include "encoder/FramePlanner.h"

// The changed opaque pixels of `analysis` get ordered-dithered indices.
// False when memory runs out.
bool orderedDitherAnalysis(const uint32_t* pixels, int32_t screenWidth, int32_t strength, FrameAnalysis& analysis);

// `diffused` becomes a copy of `analysis` with its changed opaque pixels
// diffusion-dithered against `canvas` (what a decoder shows; screen pixels).
// False when memory runs out.
bool diffuseAnalysis(const uint32_t* pixels, const uint32_t* canvas, int32_t screenWidth, int32_t strength,
                     const FrameAnalysis& analysis, FrameAnalysis& diffused);
