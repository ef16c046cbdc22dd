#pragma once

// The optimising mode: a stage that remembers what a decoder shows.
//
// After the first frame, each frame is written as the smallest rectangle
// that covers the pixels that must change on screen; inside it, pixels that
// need none get the frame's transparent index, and the frame is not
// disposed. Whether a pixel needs a change is judged against the canvas (the
// colours a decoder shows after the frames written so far), never against
// the previous source frame, so errors cannot build up over a long clip. A
// pixel keeps its shown colour when that is at least as close to the new
// source colour (squared RGB distance) as the frame's palette would make it,
// or within keepTolerance(). Keeping only pays in runs: a row's run of fewer
// than shortestKeptRun() kept pixels between written ones is written too.
//
// Palettes: the first frame's is the global table and has one slot left for
// the transparent index. A frame whose changed pixels have at most 255
// colours gets exactly those colours (or the global table, when it holds
// them all, or with lossy coding shows each within the lossy bound);
// otherwise a palette is trained on the changed pixels (on the whole area
// when nearly every pixel changed), or, for up to 512 colours, the 255 most
// used are taken exactly when that serves them no worse. The global table is
// used instead when its squared error, measured on every 16th pixel, is at
// most 1/16 above that palette's (plus half a unit a pixel), so that still
// colours stay the same and LZW finds repeats. Tables are as small as their
// colours allow. A frame is written whole, its kept pixels too, when that
// codes smaller (a pan).
//
// Transparency (alpha below 128 with `alpha`, or exactly the transparent
// colour) is exact: a pixel that turns transparent makes the frame before
// it disposed to the background (its rectangle grown to cover such pixels;
// that frame is held back until the next one is planned), and the frame
// redraws what must stay opaque there.
//
// With lossy coding the canvas holds the planned colours: the coder may
// still move a written pixel by its bound of the source, so a shown pixel is
// within the keep bound plus the lossy bound, and that does not build up
// either. Tracking the coded colours would chain each frame's plan to the
// coding of the one before, which is the slow part.
//
// A frame that changes nothing adds its delay to the frame before (or, when
// the sum would pass the GIF's 65535, is a 1 x 1 transparent frame), so the
// clip's duration stays exact.
//
// Two halves, so that frames can be analysed on several threads and still
// give the bytes of one: FrameAnalyzer looks at a frame and the one before
// it (which pixels differ, their palette and indices) and depends on nothing
// else once the first frame is written; FrameOptimizer checks the analysis
// against the canvas in frame order, codes and writes. Internal to the core.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "quantizer/Dither.h"

class PaletteMapper;

// A screen pixel: 0x00RRGGBB when opaque.
constexpr uint32_t kTransparentPixel = 0xFF000000u;

struct PlannerSettings {
    int32_t width = 0;
    int32_t height = 0;
    int32_t sampleFactor = 10;
    int32_t refineSteps = 0;
    int32_t lossy = 0;
    // Alpha below 128 is transparent.
    bool alpha = false;
    // Pixels of exactly this colour (0xRRGGBB) are transparent.
    bool transparentColorSet = false;
    uint32_t transparentColor = 0;
    // How written pixels are mapped (PlanDither.h).
    DitherSettings dither;
};

// Largest squared RGB distance a kept pixel may be off beyond what the
// frame's palette would give it: none without lossy coding, which trades
// exactness for size anyway.
int32_t keepTolerance(int32_t lossy);

// The shortest run of kept pixels between written ones that is kept: 8, or
// 16 with lossy coding, whose strings a transparent pixel always ends.
int32_t shortestKeptRun(int32_t lossy);

// Host pixels (alpha, red, green, blue) to screen pixels.
void hostToScreenPixels(const uint8_t* host, size_t count, const PlannerSettings& settings, uint32_t* screen);

struct ScreenRect {
    int32_t left = 0;
    int32_t top = 0;
    int32_t width = 0;
    int32_t height = 0;

    bool empty() const { return width <= 0 || height <= 0; }
    // The smallest rectangle holding both.
    ScreenRect united(const ScreenRect& other) const;
};

struct FramePalette {
    uint8_t colors[768] = {};
    // Entries 0..used - 1 are taken, the transparent one among them.
    int32_t used = 0;
    int32_t transparentIndex = 0;
    // Written as a table of 2^bits entries.
    int32_t bits = 1;
    // The screen's global table, written once with the first frame.
    bool global = false;
    // Colours may be added to free entries (it is not a trained palette).
    bool exactColors = false;

    uint32_t color(int32_t index) const {
        return static_cast<uint32_t>(colors[3 * index] << 16 | colors[3 * index + 1] << 8 | colors[3 * index + 2]);
    }
    // False when no entry is free.
    bool append(uint32_t color, int32_t& index);
    void fitBits();
};

// What a frame's analysis hands to the ordered stage.
struct FrameAnalysis {
    // The pixels that differ from the previous frame's (the whole screen for
    // the first frame); empty when none do.
    ScreenRect area;
    // Per pixel of `area`, row by row: 1 when it differs.
    std::vector<uint8_t> changed;
    // Per pixel of `area`: the palette index of a changed pixel (of every
    // opaque pixel, when `everyIndex`).
    std::vector<uint8_t> indices;
    bool everyIndex = false;
    FramePalette palette;
    // The choice of palette depended on the lossy level: an analyser with
    // another level may choose otherwise.
    bool dependsOnLossy = false;
};

// A frame whose rectangle, palette, indices, delay and disposal are
// settled: what is left, coding its image data (lossy when asked) and
// laying out its blocks, depends on nothing else and may run on any thread
// (writeSettledFrame), as long as the results are written in order.
struct SettledFrame {
    ScreenRect rect;
    // One a pixel of `rect`; the transparent index where the screen stays.
    std::vector<uint8_t> indices;
    // The source colours, 3 bytes a pixel, for lossy coding; else empty.
    std::vector<uint8_t> target;
    FramePalette palette;
    uint32_t delay = 0;
    int32_t disposal = 1;
    int32_t lossy = 0;
    // The first frame writes the screen descriptor, the global table (its
    // palette) and, for a repeat count of 0 or more, the looping block.
    bool opensScreen = false;
    int32_t screenWidth = 0;
    int32_t screenHeight = 0;
    int32_t repeatCount = -1;
};

// Appends the frame's blocks to `out`.
void writeSettledFrame(const SettledFrame& frame, std::string& out);

class FrameAnalyzer {
public:
    explicit FrameAnalyzer(const PlannerSettings& settings);
    ~FrameAnalyzer();
    FrameAnalyzer(const FrameAnalyzer&) = delete;
    FrameAnalyzer& operator=(const FrameAnalyzer&) = delete;

    const PlannerSettings& settings() const { return config; }
    const FramePalette& globalPalette() const { return global; }
    void setGlobalPalette(const FramePalette& palette);

    // `pixels` and `previous` are screen pixels; `previous` is null for the
    // first frame. Safe on several threads at once once the global palette
    // is set. False when memory runs out.
    bool analyse(const uint32_t* pixels, const uint32_t* previous, FrameAnalysis& out) const;

private:
    // With lossy coding: whether the global table shows every one of
    // `colors` within the lossy bound, so that a few colours (the background
    // a pointer uncovers) need no table of their own; their entries go to
    // `chosen` as far as it looked.
    bool globalServesLossily(const std::vector<uint32_t>& colors, std::vector<uint8_t>& chosen) const;

    PlannerSettings config;
    bool hasGlobal = false;
    FramePalette global;
    std::unique_ptr<PaletteMapper> globalMapper;
};

class FrameOptimizer {
public:
    // `repeatCount` below 0 writes no looping block.
    FrameOptimizer(const PlannerSettings& settings, int32_t repeatCount);
    ~FrameOptimizer();
    FrameOptimizer(const FrameOptimizer&) = delete;
    FrameOptimizer& operator=(const FrameOptimizer&) = delete;

    // One frame on this thread: the host pixels of the whole screen, shown
    // for `delay` hundredths. Appends to `out` what is complete (a frame is
    // held back until the next is planned). False, writing nothing, when
    // memory runs out.
    bool addFrame(const uint8_t* host, int32_t delay, std::ostream& out);
    // The same for a frame analysed elsewhere by analyzer(), against the
    // frame committed before it. `pixels` are its screen pixels.
    bool commit(const uint32_t* pixels, const FrameAnalysis& analysis, int32_t delay, std::ostream& out);
    // commit() handing out the frames it settles (none or one) instead of
    // writing them, for the caller to write in order.
    bool commit(const uint32_t* pixels, const FrameAnalysis& analysis, int32_t delay,
                std::vector<SettledFrame>& settled);
    // Writes the frame held back, which stays held; or hands it out.
    void writeHeld(std::ostream& out) const;
    void finish(std::vector<SettledFrame>& settled);

    // Null until the first frame is committed: frames are analysed against
    // its palette.
    const FrameAnalyzer* analyzer() const { return framesCommitted > 0 ? &frameAnalyzer : nullptr; }

private:

    // Makes the held frame clear its rectangle, grown to `cover`, after it
    // is shown; the canvas follows. Returns the cleared rectangle.
    ScreenRect clearAfterHeld(const ScreenRect& cover);
    // The same for the pixels of `frame` that turn transparent, if any.
    ScreenRect clearTurningTransparent(const uint32_t* pixels, const FrameAnalysis& frame);
    void joinDelay(uint32_t delay, std::vector<SettledFrame>& settled);
    void hold(SettledFrame&& frame, std::vector<SettledFrame>& settled);
    static void writeAll(const std::vector<SettledFrame>& settled, std::ostream& out);

    PlannerSettings config;
    int32_t repeatCount;
    FrameAnalyzer frameAnalyzer;
    std::vector<uint32_t> canvas;
    // The single-thread path's source frames.
    std::vector<uint32_t> previousPixels;
    std::vector<uint32_t> currentPixels;
    FrameAnalysis analysis;
    bool hasHeld = false;
    SettledFrame held;
    uint64_t framesCommitted = 0;
};
