/*
 * Maps the changed pixels of an analysed frame again, with dithering. Both entry points build a
 * mapper without the transparent index, return success early when there is nothing to dither, and
 * unpack the area into RGB bytes and a mask of pixels to leave alone. The ordered form needs no
 * canvas and rewrites the analysis in place; the diffusing form also reads the canvas, which must
 * already show the frames before, and writes to a copy.
 */
#include "encoder/PlanDither.h"

#include <new>

#include "encoder/DitherLookup.h"
#include "encoder/PaletteMapper.h"

namespace {

// The area's source colours, 3 bytes a pixel, and per pixel 1 where it is
// not to be dithered (unchanged or transparent).
void areaPixels(const uint32_t* pixels, int32_t screenWidth, const FrameAnalysis& analysis, std::vector<uint8_t>& rgb,
                std::vector<uint8_t>& leftAlone) {
    const ScreenRect& area = analysis.area;
    const size_t count = static_cast<size_t>(area.width) * area.height;
    rgb.assign(3 * count, 0);
    leftAlone.assign(count, 1);
    for (int32_t y = 0; y < area.height; ++y) {
        // `pixels` spans the whole screen, the outputs only the area: on a screen 100 wide, an
        // area at left 2, top 1 starts at pixel 102 but at output 0.
        const uint32_t* row = pixels + static_cast<size_t>(area.top + y) * screenWidth + area.left;
        for (int32_t x = 0; x < area.width; ++x) {
            const size_t at = static_cast<size_t>(y) * area.width + x;
            const uint32_t color = row[x] == kTransparentPixel ? 0 : row[x];
            rgb[3 * at] = static_cast<uint8_t>(color >> 16);
            rgb[3 * at + 1] = static_cast<uint8_t>(color >> 8);
            rgb[3 * at + 2] = static_cast<uint8_t>(color);
            leftAlone[at] = !analysis.changed[at] || row[x] == kTransparentPixel;
        }
    }
}

bool worthDithering(const FrameAnalysis& analysis, const PaletteMapper& mapper) {
    // Black stands for any colour here: nearest() gives -1 only when the palette has no entry
    // besides the transparent one, and then there is nothing to map to.
    return !analysis.area.empty() && !analysis.palette.exactColors && mapper.nearest(0) >= 0;
}

}  // namespace

bool orderedDitherAnalysis(const uint32_t* pixels, int32_t screenWidth, int32_t strength, FrameAnalysis& analysis) {
    try {
        const FramePalette& palette = analysis.palette;
        const PaletteMapper mapper(palette.colors, palette.used, palette.transparentIndex);
        if (!worthDithering(analysis, mapper)) return true;
        std::vector<uint8_t> rgb;
        std::vector<uint8_t> leftAlone;
        areaPixels(pixels, screenWidth, analysis, rgb, leftAlone);
        DitherLookup lookup(palette.colors, mapper);
        const ScreenRect& area = analysis.area;
        return orderedDither(rgb.data(), DitherArea{area.left, area.top, area.width, area.height}, strength, lookup,
                             analysis.indices.data(), leftAlone.data());
    } catch (const std::bad_alloc&) {
        return false;
    }
}

bool diffuseAnalysis(const uint32_t* pixels, const uint32_t* canvas, int32_t screenWidth, int32_t strength,
                     const FrameAnalysis& analysis, FrameAnalysis& diffused) {
    try {
        // Copied first, so that the early return below still hands back a complete frame with its
        // undithered indices.
        diffused = analysis;
        const FramePalette& palette = analysis.palette;
        const PaletteMapper mapper(palette.colors, palette.used, palette.transparentIndex);
        if (!worthDithering(analysis, mapper)) return true;
        std::vector<uint8_t> rgb;
        std::vector<uint8_t> kept;
        areaPixels(pixels, screenWidth, analysis, rgb, kept);
        // What the kept pixels show; nothing (no error) where that is
        // transparent or the source is.
        const ScreenRect& area = analysis.area;
        // Starting equal to the source means no error. A kept pixel then takes its canvas colour:
        // source red 100 over canvas red 96 leaves a difference of 4.
        std::vector<uint8_t> shown(rgb);
        for (int32_t y = 0; y < area.height; ++y) {
            const size_t rowStart = static_cast<size_t>(area.top + y) * screenWidth + area.left;
            for (int32_t x = 0; x < area.width; ++x) {
                const size_t at = static_cast<size_t>(y) * area.width + x;
                const uint32_t color = canvas[rowStart + x];
                // A transparent source pixel is black in `rgb`, so setting an opaque canvas colour
                // against it would invent an error.
                if (!kept[at] || color == kTransparentPixel || pixels[rowStart + x] == kTransparentPixel) continue;
                shown[3 * at] = static_cast<uint8_t>(color >> 16);
                shown[3 * at + 1] = static_cast<uint8_t>(color >> 8);
                shown[3 * at + 2] = static_cast<uint8_t>(color);
            }
        }
        DitherLookup lookup(palette.colors, mapper);
        return diffusionDither(rgb.data(), DitherArea{area.left, area.top, area.width, area.height}, strength, lookup,
                               diffused.indices.data(), kept.data(), shown.data());
    } catch (const std::bad_alloc&) {
        return false;
    }
}
