#pragma once

// The per-frame steps that Flickerloom::addFrame and QuantizedFrame share, so
// that both give a frame the same palette and indices. Internal to the core:
// not installed.

#include <cstdint>

#include "quantizer/Dither.h"

// The GIF's 16-bit size fields.
constexpr int32_t kGifDimensionLimit = 65535;
// Bits per palette index: every palette has 256 entries.
constexpr int32_t kColorDepth = 8;

// The quantiser's sampling factor for a quality setting: below 1 becomes 1.
int32_t sampleFactorForQuality(int32_t quality);

// True when the frame's RGB buffer (3 bytes a pixel) has a 32-bit size.
bool rgbByteCountFits(uint32_t pixelCount);

// Host pixels (an ignored byte, then red, green, blue) to 3 bytes a pixel;
// `rgb` holds 3 x pixelCount bytes and nothing past them is written.
void hostPixelsToRgb(const uint8_t* host, uint32_t pixelCount, uint8_t* rgb);
// The same, a byte at a time: the reference for the above.
void hostPixelsToRgbPlain(const uint8_t* host, uint32_t pixelCount, uint8_t* rgb);

// Trains a fresh network on `rgb`; with `refineSteps` above 0, refines its
// palette by that many Lloyd steps (quantizer/PaletteRefiner.h). Maps every
// pixel into `indices` and sets `entryUsed` for each index given. Returns
// the new 768-byte colour table (malloc; the caller frees it), or null, with
// nothing written, when memory runs out. Touches nothing but its arguments:
// safe on any thread.
uint8_t* quantizeRgbPixels(const uint8_t* rgb, uint32_t pixelCount, int32_t sampleFactor, int32_t refineSteps,
                           uint8_t* indices, bool (&entryUsed)[256]);

// The same, mapping the pixels with `dither` (by squared distance to the
// final palette's entries): they are the rows of a screen `rowWidth` pixels
// wide, and any pixels past the last whole row are dithered as a row of
// their own. DitherMode::none gives quantizeRgbPixels' result.
uint8_t* quantizeRgbPixels(const uint8_t* rgb, uint32_t pixelCount, int32_t sampleFactor, int32_t refineSteps,
                           const DitherSettings& dither, int32_t rowWidth, uint8_t* indices, bool (&entryUsed)[256]);
