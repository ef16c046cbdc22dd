#pragma once

// The best GIF that fits a byte budget.
//
// The candidates form a ladder, best first: the optimising mode with
// kSizeBudgetRefine refinement steps at lossy levels 0, 2, 4 ... 200, each
// rung noisier and smaller than the one before and, at most, about a tenth
// smaller, so that the first rung that fits uses most of the budget. The
// result is the first rung whose file fits: a larger budget can only move
// the answer up the ladder, to a rung of at least the same quality.
//
// The search is quick because most of it is predicted. A first pass
// encodes a sample of the clip (short runs of consecutive frames spread
// over it, or the whole clip when it is short) at rungs spread over the
// ladder and extrapolates each rung's size for the whole clip. Each later
// pass encodes the whole clip at a few rungs around the predicted crossing,
// at once, sharing each frame's analysis; a rung stops as soon as its
// bytes pass the budget, and the sizes measured correct the prediction for
// the next pass. The search ends when a rung fits and the rung above it is
// known not to (or it is the first rung), or when the last rung does not
// fit.
//
// The result's quality is the PSNR over all frames of what a decoder shows
// (the GIF read back and composited, ShownFrames.h) against the source,
// all three channels; a pixel shown transparent where the source is opaque,
// or the other way round, counts as the largest error.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class Flickerloom;

constexpr int32_t kSizeBudgetRefine = 4;

struct SizeBudgetRung {
    int32_t refine = kSizeBudgetRefine;
    int32_t lossy = 0;
};

// Best first.
const std::vector<SizeBudgetRung>& sizeBudgetLadder();

// The clip, which the search reads several times, in any order and from
// several threads at once.
class SizeBudgetFrames {
public:
    virtual ~SizeBudgetFrames() = default;
    virtual uint64_t count() const = 0;
    // Frame `index` in the encoder's host layout (4 bytes a pixel, the
    // request's width x height) into `pixels`; false, with `error` set,
    // stops the search.
    virtual bool read(uint64_t index, uint8_t* pixels, std::string& error) const = 0;
    // Hundredths of a second frame `index` is shown; negative keeps the
    // delay the request's configure() set.
    virtual int32_t delay(uint64_t index) const {
        (void)index;
        return -1;
    }
};

struct SizeBudgetProgress {
    // From 1; pass 1 is the sample.
    int pass = 0;
    bool sample = false;
    // The lossy levels the pass encodes.
    std::vector<int32_t> lossyLevels;
    uint64_t framesDone = 0;
    uint64_t framesTotal = 0;
};

struct SizeBudgetRequest {
    uint64_t maxBytes = 0;
    uint32_t width = 0;
    uint32_t height = 0;
    // 1 encodes everything on the calling thread.
    unsigned threads = 1;
    // Gives a fresh encoder everything but the quality settings (delay,
    // repeat, transparency, alpha, sampling factor); the search then sets
    // the optimising mode, the refinement and the lossy level.
    std::function<void(Flickerloom&)> configure;
    // Called on the calling thread during each pass.
    std::function<void(const SizeBudgetProgress&)> progress;
};

struct SizeBudgetTrial {
    SizeBudgetRung rung;
    // The file's size; for a sample, the prediction for the whole clip; for
    // a rung stopped early, the bytes written when it passed the budget.
    uint64_t bytes = 0;
    bool complete = false;
};

struct SizeBudgetPass {
    bool sample = false;
    uint64_t frames = 0;
    std::vector<SizeBudgetTrial> trials;
    double seconds = 0;
};

struct SizeBudgetResult {
    bool fits = false;
    // The GIF, when one fits.
    std::string gif;
    // Of the GIF; when none fits, of the smallest file reached (the last rung).
    uint64_t bytes = 0;
    // Of the GIF, in dB.
    double psnr = 0;
    SizeBudgetRung rung;
    std::vector<SizeBudgetPass> passes;
};

// False, with `error` set, when a frame cannot be read, the encoder refuses
// one or memory runs out. True otherwise, with result.fits saying whether
// some rung fits.
bool encodeWithinSize(const SizeBudgetFrames& frames, const SizeBudgetRequest& request, SizeBudgetResult& result,
                      std::string& error);

// Sum over the pixels of the squared differences of red, green and blue;
// a pixel transparent in one only counts 3 x 255^2. Screen pixels:
// 0x00RRGGBB, 0xFF000000 when transparent.
uint64_t shownSquaredError(const uint32_t* shown, const uint32_t* source, size_t pixelCount);
// PSNR in dB of `squaredError` over `pixels` pixels of three channels;
// infinite when there is no error.
double psnrOf(uint64_t squaredError, uint64_t pixels);
