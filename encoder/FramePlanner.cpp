#include "encoder/FramePlanner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <sstream>

#include "encoder/FrameSteps.h"
#include "lzw/LZWEncoder.h"
#include "lzw/LossyLZW.h"
#include "encoder/PaletteMapper.h"
#include "encoder/PlanDither.h"

namespace {

constexpr uint32_t kFewestTrainingSamples = 20000;
// Every this many pixels tell whether the global table serves a frame.
constexpr size_t kGlobalErrorStride = 16;
// A frame whose unchanged pixels are at most 1 in this many of its area
// trains its palette on the whole area.
constexpr size_t kNearlyAllChanged = 10;
// A frame is tried whole only when at most this many eighths of its pixels
// are kept.
constexpr size_t kMostlyKeptEighths = 7;
// Frames with up to this many colours try a palette of the most used ones.
constexpr size_t kFrequentColorsUpTo = 512;

int32_t tableBitsFor(int32_t entries) {
    int32_t bits = 1;
    while ((1 << bits) < entries) ++bits;
    return bits;
}

// Squared error of a palette entry against an opaque source colour.
int32_t entryError(const FramePalette& palette, int32_t index, uint32_t color) {
    return squaredDistance(palette.color(index), color);
}

// Summed absolute RGB differences: how the lossy coder bounds its error.
int32_t absoluteDistance(uint32_t a, uint32_t b) {
    int32_t sum = 0;
    for (int32_t shift = 0; shift <= 16; shift += 8) {
        sum += std::abs(static_cast<int32_t>((a >> shift) & 0xFF) - static_cast<int32_t>((b >> shift) & 0xFF));
    }
    return sum;
}

// Frees the least-used entry of a trained 256-entry palette for the
// transparent index: its pixels go to their nearest other entry.
void freeLeastUsedEntry(FramePalette& palette, const uint32_t* colors, size_t count, uint8_t* indices) {
    uint32_t uses[256] = {};
    for (size_t i = 0; i < count; ++i) ++uses[indices[i]];
    int32_t least = 0;
    for (int32_t k = 1; k < 256; ++k) {
        if (uses[k] < uses[least]) least = k;
    }
    if (uses[least] > 0) {
        const PaletteMapper mapper(palette.colors, 256, least);
        for (size_t i = 0; i < count; ++i) {
            if (indices[i] == least) indices[i] = static_cast<uint8_t>(mapper.nearest(colors[i]));
        }
    }
    palette.colors[3 * least] = palette.colors[3 * least + 1] = palette.colors[3 * least + 2] = 0;
    palette.transparentIndex = least;
    palette.used = 256;
    palette.bits = 8;
    palette.exactColors = false;
}

// The colours themselves, ascending, then the transparent entry.
void exactPalette(const std::vector<uint32_t>& distinct, FramePalette& palette) {
    palette = FramePalette{};
    for (size_t k = 0; k < distinct.size(); ++k) {
        palette.colors[3 * k] = static_cast<uint8_t>(distinct[k] >> 16);
        palette.colors[3 * k + 1] = static_cast<uint8_t>(distinct[k] >> 8);
        palette.colors[3 * k + 2] = static_cast<uint8_t>(distinct[k]);
    }
    palette.transparentIndex = static_cast<int32_t>(distinct.size());
    palette.used = palette.transparentIndex + 1;
    palette.exactColors = true;
    palette.fitBits();
}

// The 255 most used colours exactly (ties to the lower colour), the rest
// mapped to their nearest: where a frame has a few more colours than a table
// holds, as text with a few colours of anti-aliasing does. Its squared error
// over all `colors`, which get their indices in `chosen`.
int64_t frequentColorPalette(const std::vector<uint32_t>& colors, FramePalette& palette, uint8_t* chosen) {
    std::vector<uint32_t> sorted(colors);
    std::sort(sorted.begin(), sorted.end());
    std::vector<std::pair<size_t, uint32_t>> uses;
    for (size_t i = 0; i < sorted.size();) {
        size_t end = i;
        while (end < sorted.size() && sorted[end] == sorted[i]) ++end;
        uses.emplace_back(end - i, sorted[i]);
        i = end;
    }
    const size_t kept = std::min<size_t>(uses.size(), 255);
    std::partial_sort(uses.begin(), uses.begin() + static_cast<std::ptrdiff_t>(kept), uses.end(),
                      [](const auto& a, const auto& b) {
                          return a.first != b.first ? a.first > b.first : a.second < b.second;
                      });
    std::vector<uint32_t> distinct;
    for (size_t k = 0; k < kept; ++k) distinct.push_back(uses[k].second);
    std::sort(distinct.begin(), distinct.end());
    exactPalette(distinct, palette);
    // Not every colour is exact, and there is no room for more.
    palette.exactColors = false;
    const PaletteMapper nearestEntry(palette.colors, palette.used, palette.transparentIndex);
    CachedMapper mapper(nearestEntry);
    int64_t error = 0;
    for (size_t i = 0; i < colors.size(); ++i) {
        const auto found = std::lower_bound(distinct.begin(), distinct.end(), colors[i]);
        int32_t index = static_cast<int32_t>(found - distinct.begin());
        if (found == distinct.end() || *found != colors[i]) {
            index = mapper.nearest(colors[i]);
            error += entryError(palette, index, colors[i]);
        }
        chosen[i] = static_cast<uint8_t>(index);
    }
    return error;
}

// The image data of `indices`, exactly.
std::string codeImageData(const uint8_t* indices, int32_t width, int32_t height, int32_t bits) {
    std::ostringstream out;
    const auto coder = std::make_unique<LZWEncoder>(width, height, indices, bits);
    coder->encode(out);
    return out.str();
}

// With `lossy` above 0, the coder may give pixels other entries within its
// bound of `target` (3 bytes a pixel); `indices` then hold what a decoder
// shows. Small tables stay exact: their few colours gain little, and their
// narrower codes would be lost.
std::string codeImageData(uint8_t* indices, int32_t width, int32_t height, const FramePalette& palette,
                          const uint8_t* target, int32_t lossy) {
    if (lossy > 0 && palette.bits == 8) {
        std::vector<uint8_t> data;
        if (encodeLossyImageData(indices, width, height, palette.colors, target, palette.transparentIndex, lossy,
                                 data)) {
            return std::string(data.begin(), data.end());
        }
    }
    return codeImageData(indices, width, height, palette.bits);
}

}  // namespace

int32_t keepTolerance(int32_t lossy) {
    if (lossy <= 0) return 0;
    // About lossy / 10 a component: level 20 keeps pixels within 2 of each.
    const int32_t perComponent = (lossy + 5) / 10;
    return 3 * perComponent * perComponent;
}

int32_t shortestKeptRun(int32_t lossy) { return lossy > 0 ? 16 : 8; }

void hostToScreenPixels(const uint8_t* host, size_t count, const PlannerSettings& settings, uint32_t* screen) {
    for (size_t p = 0; p < count; ++p) {
        const uint8_t* px = host + 4 * p;
        const uint32_t color = static_cast<uint32_t>(px[1] << 16 | px[2] << 8 | px[3]);
        const bool transparent = (settings.alpha && px[0] < 128) ||
                                 (settings.transparentColorSet && color == settings.transparentColor);
        screen[p] = transparent ? kTransparentPixel : color;
    }
}

ScreenRect ScreenRect::united(const ScreenRect& other) const {
    if (empty()) return other;
    if (other.empty()) return *this;
    const int32_t l = std::min(left, other.left);
    const int32_t t = std::min(top, other.top);
    const int32_t r = std::max(left + width, other.left + other.width);
    const int32_t b = std::max(top + height, other.top + other.height);
    return ScreenRect{l, t, r - l, b - t};
}

bool FramePalette::append(uint32_t color, int32_t& index) {
    if (!exactColors || used >= 256) return false;
    index = used++;
    colors[3 * index] = static_cast<uint8_t>(color >> 16);
    colors[3 * index + 1] = static_cast<uint8_t>(color >> 8);
    colors[3 * index + 2] = static_cast<uint8_t>(color);
    // A copy of the global table that grows is a local table.
    global = false;
    fitBits();
    return true;
}

void FramePalette::fitBits() { bits = tableBitsFor(used); }

FrameAnalyzer::FrameAnalyzer(const PlannerSettings& settings) : config(settings) {}

FrameAnalyzer::~FrameAnalyzer() = default;

void FrameAnalyzer::setGlobalPalette(const FramePalette& palette) {
    global = palette;
    global.global = true;
    globalMapper = std::make_unique<PaletteMapper>(global.colors, global.used, global.transparentIndex);
    hasGlobal = true;
}

bool FrameAnalyzer::globalServesLossily(const std::vector<uint32_t>& colors, std::vector<uint8_t>& chosen) const {
    if (config.lossy <= 0) return false;
    CachedMapper mapper(*globalMapper);
    for (size_t i = 0; i < colors.size(); ++i) {
        chosen[i] = static_cast<uint8_t>(mapper.nearest(colors[i]));
        if (absoluteDistance(global.color(chosen[i]), colors[i]) > config.lossy) return false;
    }
    return true;
}

bool FrameAnalyzer::analyse(const uint32_t* pixels, const uint32_t* previous, FrameAnalysis& out) const {
    const int32_t width = config.width;
    const int32_t height = config.height;
    ScreenRect area{0, 0, width, height};
    if (previous) {
        int32_t left = width, right = -1, top = height, bottom = -1;
        for (int32_t y = 0; y < height; ++y) {
            const uint32_t* row = pixels + static_cast<size_t>(y) * width;
            const uint32_t* before = previous + static_cast<size_t>(y) * width;
            int32_t x = 0;
            while (x < width && row[x] == before[x]) ++x;
            if (x == width) continue;
            int32_t last = width - 1;
            while (row[last] == before[last]) --last;
            left = std::min(left, x);
            right = std::max(right, last);
            top = std::min(top, y);
            bottom = y;
        }
        area = right < 0 ? ScreenRect{} : ScreenRect{left, top, right - left + 1, bottom - top + 1};
    }
    out.area = area;
    out.everyIndex = false;
    out.dependsOnLossy = false;
    const size_t areaPixels = static_cast<size_t>(area.width) * static_cast<size_t>(std::max(area.height, 0));
    out.changed.assign(areaPixels, 0);
    out.indices.assign(areaPixels, 0);
    if (area.empty()) return true;

    // The opaque changed pixels' colours, in area order.
    std::vector<uint32_t> colors;
    size_t unchanged = 0;
    for (int32_t y = 0; y < area.height; ++y) {
        const size_t rowStart = static_cast<size_t>(area.top + y) * width + area.left;
        for (int32_t x = 0; x < area.width; ++x) {
            const uint32_t pixel = pixels[rowStart + x];
            const bool differs = !previous || pixel != previous[rowStart + x];
            out.changed[static_cast<size_t>(y) * area.width + x] = differs;
            unchanged += !differs;
            if (differs && pixel != kTransparentPixel) colors.push_back(pixel);
        }
    }
    // Where nearly every pixel changes (a pan, a zoom), the few that happen
    // to match the frame before are mostly written too, and a palette that
    // left them out of its training would serve them worse: all the area's
    // opaque pixels count then.
    const bool wholeArea = unchanged > 0 && unchanged * kNearlyAllChanged <= areaPixels;
    if (wholeArea) {
        out.everyIndex = true;
        colors.clear();
        for (int32_t y = 0; y < area.height; ++y) {
            const uint32_t* row = pixels + static_cast<size_t>(area.top + y) * width + area.left;
            std::copy_if(row, row + area.width, std::back_inserter(colors),
                         [](uint32_t pixel) { return pixel != kTransparentPixel; });
        }
    }

    std::vector<uint8_t> chosen(colors.size());
    std::vector<uint32_t> distinct;
    const bool fewColors = distinctColors(colors.data(), colors.size(), 255, distinct);
    // A first frame that was all transparent leaves no colour to map to.
    const bool globalUsable = hasGlobal && global.used > 1;
    const auto distinctIndex = [&](uint32_t color) {
        return static_cast<size_t>(std::lower_bound(distinct.begin(), distinct.end(), color) - distinct.begin());
    };
    if (fewColors) {
        // Exactly: the global table when it holds every colour, else the
        // colours themselves.
        std::vector<uint8_t> inGlobal(distinct.size());
        bool allInGlobal = globalUsable;
        for (size_t k = 0; allInGlobal && k < distinct.size(); ++k) {
            const int32_t index = globalMapper->exact(distinct[k]);
            allInGlobal = index >= 0;
            inGlobal[k] = static_cast<uint8_t>(index);
        }
        out.dependsOnLossy = !allInGlobal && globalUsable;
        if (allInGlobal) {
            out.palette = global;
            for (size_t i = 0; i < colors.size(); ++i) chosen[i] = inGlobal[distinctIndex(colors[i])];
        } else if (globalUsable && globalServesLossily(colors, chosen)) {
            out.palette = global;
        } else {
            exactPalette(distinct, out.palette);
            for (size_t i = 0; i < colors.size(); ++i) chosen[i] = static_cast<uint8_t>(distinctIndex(colors[i]));
        }
    } else {
        std::vector<uint8_t> rgb(3 * colors.size());
        for (size_t i = 0; i < colors.size(); ++i) {
            rgb[3 * i] = static_cast<uint8_t>(colors[i] >> 16);
            rgb[3 * i + 1] = static_cast<uint8_t>(colors[i] >> 8);
            rgb[3 * i + 2] = static_cast<uint8_t>(colors[i]);
        }
        bool entryUsed[256] = {};
        // The network learns little from a few thousand samples: a small
        // set is sampled more densely, down to every pixel.
        const auto pixelCount = static_cast<uint32_t>(colors.size());
        const int32_t sampleFactor = std::min<int32_t>(
            config.sampleFactor, std::max<int32_t>(1, static_cast<int32_t>(pixelCount / kFewestTrainingSamples)));
        // The first frame's palette is the global table that later frames
        // reuse, and is trained once: it gets twice the steps.
        const int32_t refineSteps = previous ? config.refineSteps : 2 * config.refineSteps;
        FramePalette trained;
        uint8_t* table =
            quantizeRgbPixels(rgb.data(), pixelCount, sampleFactor, refineSteps, chosen.data(), entryUsed);
        if (!table) return false;
        std::memcpy(trained.colors, table, 768);
        std::free(table);
        freeLeastUsedEntry(trained, colors.data(), colors.size(), chosen.data());
        out.palette = trained;
        std::vector<uint32_t> fewDistinct;
        if (distinctColors(colors.data(), colors.size(), kFrequentColorsUpTo, fewDistinct)) {
            // A few colours past the table's size: the most used exactly,
            // when that serves the pixels no worse than the trained palette.
            std::vector<uint8_t> frequentChosen(colors.size());
            FramePalette frequent;
            const int64_t frequentError = frequentColorPalette(colors, frequent, frequentChosen.data());
            int64_t trainedError = 0;
            for (size_t i = 0; i < colors.size(); ++i) trainedError += entryError(trained, chosen[i], colors[i]);
            if (frequentError <= trainedError) {
                out.palette = frequent;
                chosen.swap(frequentChosen);
            }
        }
        if (globalUsable) {
            // The global table, when it is nearly as good: 1/16 more squared
            // error and half a unit a pixel, measured on every 16th pixel;
            // only then are all pixels mapped to it.
            CachedMapper mapper(*globalMapper);
            int64_t globalError = 0;
            int64_t ownError = 0;
            int64_t sampled = 0;
            for (size_t i = 0; i < colors.size(); i += kGlobalErrorStride, ++sampled) {
                globalError += squaredDistance(global.color(mapper.nearest(colors[i])), colors[i]);
                ownError += entryError(out.palette, chosen[i], colors[i]);
            }
            if (16 * globalError <= 17 * ownError + 8 * sampled) {
                out.palette = global;
                for (size_t i = 0; i < colors.size(); ++i) chosen[i] = static_cast<uint8_t>(mapper.nearest(colors[i]));
            }
        }
    }

    size_t next = 0;
    for (int32_t y = 0; y < area.height; ++y) {
        const size_t rowStart = static_cast<size_t>(area.top + y) * width + area.left;
        for (int32_t x = 0; x < area.width; ++x) {
            const size_t at = static_cast<size_t>(y) * area.width + x;
            const bool opaque = pixels[rowStart + x] != kTransparentPixel;
            if (!out.changed[at] && !(wholeArea && opaque)) continue;
            out.indices[at] = opaque ? chosen[next++] : static_cast<uint8_t>(out.palette.transparentIndex);
        }
    }
    return config.dither.mode != DitherMode::ordered ||
           orderedDitherAnalysis(pixels, width, config.dither.strength, out);
}

FrameOptimizer::FrameOptimizer(const PlannerSettings& settings, int32_t repeatCount)
    : config(settings), repeatCount(repeatCount), frameAnalyzer(settings) {}

FrameOptimizer::~FrameOptimizer() = default;

bool FrameOptimizer::addFrame(const uint8_t* host, int32_t delay, std::ostream& out) {
    const size_t screenPixels = static_cast<size_t>(config.width) * static_cast<size_t>(config.height);
    currentPixels.resize(screenPixels);
    hostToScreenPixels(host, screenPixels, config, currentPixels.data());
    const uint32_t* previous = framesCommitted > 0 ? previousPixels.data() : nullptr;
    if (!frameAnalyzer.analyse(currentPixels.data(), previous, analysis)) return false;
    if (!commit(currentPixels.data(), analysis, delay, out)) return false;
    previousPixels.swap(currentPixels);
    return true;
}

bool FrameOptimizer::commit(const uint32_t* pixels, const FrameAnalysis& frame, int32_t delay, std::ostream& out) {
    std::vector<SettledFrame> settled;
    if (!commit(pixels, frame, delay, settled)) return false;
    writeAll(settled, out);
    return true;
}

void FrameOptimizer::writeAll(const std::vector<SettledFrame>& settled, std::ostream& out) {
    std::string bytes;
    for (const SettledFrame& frame : settled) {
        bytes.clear();
        writeSettledFrame(frame, bytes);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
}

ScreenRect FrameOptimizer::clearAfterHeld(const ScreenRect& cover) {
    const ScreenRect grown = held.rect.united(cover);
    if (grown.left != held.rect.left || grown.top != held.rect.top || grown.width != held.rect.width ||
        grown.height != held.rect.height) {
        std::vector<uint8_t> indices(static_cast<size_t>(grown.width) * grown.height,
                                     static_cast<uint8_t>(held.palette.transparentIndex));
        for (int32_t y = 0; y < held.rect.height; ++y) {
            std::memcpy(&indices[static_cast<size_t>(y + held.rect.top - grown.top) * grown.width + held.rect.left -
                                 grown.left],
                        &held.indices[static_cast<size_t>(y) * held.rect.width], static_cast<size_t>(held.rect.width));
        }
        if (!held.target.empty()) {
            // What the grown part would show is never read: it is transparent.
            std::vector<uint8_t> target(3 * indices.size(), 0);
            for (int32_t y = 0; y < held.rect.height; ++y) {
                std::memcpy(&target[3 * (static_cast<size_t>(y + held.rect.top - grown.top) * grown.width +
                                         held.rect.left - grown.left)],
                            &held.target[3 * static_cast<size_t>(y) * held.rect.width],
                            3 * static_cast<size_t>(held.rect.width));
            }
            held.target.swap(target);
        }
        held.indices.swap(indices);
        held.rect = grown;
    }
    held.disposal = 2;
    for (int32_t y = grown.top; y < grown.top + grown.height; ++y) {
        std::fill_n(&canvas[static_cast<size_t>(y) * config.width + grown.left], grown.width, kTransparentPixel);
    }
    return grown;
}

namespace {

enum PixelPlan : uint8_t { kKeep, kTransparent, kWrite };

// What each pixel of a region does in one frame, and the index it is
// written with; the frame's palette, which may gain exact colours.
class RegionPlan {
public:
    RegionPlan(const ScreenRect& region, const FrameAnalysis& frame, int32_t screenWidth)
        : palette(frame.palette),
          region(region),
          frame(frame),
          screenWidth(screenWidth),
          plans(static_cast<size_t>(region.width) * region.height),
          chosen(plans.size()) {}

    // A transparent source pixel stays transparent (the canvas is already);
    // an opaque one is written over a transparent canvas pixel; one that did
    // not change in the source is kept; one that did is kept when the canvas
    // is as close to it as its palette entry (shows that entry's colour, when
    // `dithered`), or within `tolerance`.
    void classify(const uint32_t* pixels, const uint32_t* canvas, int32_t tolerance, bool dithered) {
        // The analysis's indices are never entries added here.
        uint32_t entryColors[256];
        for (int32_t k = 0; k < 256; ++k) entryColors[k] = palette.color(k);
        for (int32_t y = 0; y < region.height; ++y) {
            const size_t rowStart = static_cast<size_t>(region.top + y) * screenWidth + region.left;
            uint8_t* planRow = &plans[static_cast<size_t>(y) * region.width];
            uint8_t* chosenRow = &chosen[static_cast<size_t>(y) * region.width];
            const AreaRow area = areaRow(y);
            for (int32_t x = 0; x < region.width; ++x) {
                const uint32_t source = pixels[rowStart + x];
                const uint32_t shown = canvas[rowStart + x];
                const bool changed = area.changed(x);
                const uint8_t index = changed ? area.index(x) : 0;
                if (source == kTransparentPixel) {
                    planRow[x] = kTransparent;
                } else if (shown == kTransparentPixel) {
                    planRow[x] = kWrite;
                    chosenRow[x] = changed ? index : static_cast<uint8_t>(indexFor(source));
                } else if (!changed) {
                    // Unchanged in the source: the canvas is as good as it was.
                    planRow[x] = kKeep;
                } else {
                    const int32_t keepError = squaredDistance(shown, source);
                    // A dithered index is no nearest entry: only a pixel that
                    // already shows its colour, or is within the tolerance, keeps.
                    const bool keep = dithered ? shown == entryColors[index] || keepError <= tolerance
                                               : keepError <= std::max(squaredDistance(entryColors[index], source),
                                                                       tolerance);
                    planRow[x] = keep ? kKeep : kWrite;
                    chosenRow[x] = index;
                }
            }
        }
    }

    // Short kept runs between written pixels cost more than they save: they
    // are written, with the shown colour where the palette has it so the
    // screen stays still, unless that would take an unchanged pixel farther
    // from its source than it is shown now.
    void writeShortKeptRuns(const uint32_t* pixels, const uint32_t* canvas, int32_t shortestRun) {
        std::vector<uint8_t> runIndices;
        for (int32_t y = 0; y < region.height; ++y) {
            uint8_t* row = &plans[static_cast<size_t>(y) * region.width];
            uint8_t* chosenRow = &chosen[static_cast<size_t>(y) * region.width];
            const size_t rowStart = static_cast<size_t>(region.top + y) * screenWidth + region.left;
            const AreaRow area = areaRow(y);
            int32_t x = 0;
            while (x < region.width && row[x] != kWrite) ++x;
            while (x < region.width) {
                int32_t end = x;
                while (end < region.width && row[end] == kWrite) ++end;
                int32_t runEnd = end;
                bool onlyKept = true;
                while (runEnd < region.width && row[runEnd] != kWrite) onlyKept &= row[runEnd++] == kKeep;
                bool writeRun = runEnd < region.width && onlyKept && runEnd - end < shortestRun;
                runIndices.clear();
                for (int32_t k = end; writeRun && k < runEnd; ++k) {
                    const uint32_t shown = canvas[rowStart + k];
                    const uint32_t source = pixels[rowStart + k];
                    int32_t index = paletteMapper().exact(shown);
                    if (index < 0 && area.changed(k)) {
                        index = chosenRow[k];
                    } else if (index < 0) {
                        index = indexFor(source);
                        writeRun = entryError(palette, index, source) <= squaredDistance(shown, source);
                    }
                    runIndices.push_back(static_cast<uint8_t>(index));
                }
                if (writeRun) {
                    std::fill(row + end, row + runEnd, kWrite);
                    std::copy(runIndices.begin(), runIndices.end(), chosenRow + end);
                }
                x = runEnd;
            }
        }
    }

    // The smallest rectangle, in screen coordinates, holding every pixel
    // written; empty when none is.
    ScreenRect writtenRect() const {
        int32_t left = region.width, right = -1, top = -1, bottom = -1;
        for (int32_t y = 0; y < region.height; ++y) {
            const uint8_t* row = &plans[static_cast<size_t>(y) * region.width];
            for (int32_t x = 0; x < region.width; ++x) {
                if (row[x] != kWrite) continue;
                left = std::min(left, x);
                right = std::max(right, x);
                if (top < 0) top = y;
                bottom = y;
            }
        }
        if (right < 0) return ScreenRect{};
        return ScreenRect{region.left + left, region.top + top, right - left + 1, bottom - top + 1};
    }

    // The indices of `rect`, which lies in the region: the transparent
    // index where the screen stays.
    void fillIndices(const ScreenRect& rect, uint8_t* indices) const {
        const auto transparentIndex = static_cast<uint8_t>(palette.transparentIndex);
        for (int32_t y = 0; y < rect.height; ++y) {
            const size_t regionAt =
                static_cast<size_t>(rect.top - region.top + y) * region.width + rect.left - region.left;
            const uint8_t* planRow = &plans[regionAt];
            const uint8_t* chosenRow = &chosen[regionAt];
            uint8_t* indexRow = indices + static_cast<size_t>(y) * rect.width;
            for (int32_t x = 0; x < rect.width; ++x) {
                indexRow[x] = planRow[x] == kWrite ? chosenRow[x] : transparentIndex;
            }
        }
    }

    // How many pixels of `rect`, which lies in the region, are kept.
    size_t keptIn(const ScreenRect& rect) const {
        size_t kept = 0;
        for (int32_t y = 0; y < rect.height; ++y) {
            const uint8_t* planRow =
                &plans[static_cast<size_t>(rect.top - region.top + y) * region.width + rect.left - region.left];
            kept += static_cast<size_t>(std::count(planRow, planRow + rect.width, kKeep));
        }
        return kept;
    }

    // Kept pixels of `rect` in `indices` (from fillIndices) written instead:
    // a changed one with its palette entry, an unchanged one with the shown
    // colour where the palette holds it, else with its nearest entry, as
    // the exact mode would (not in a palette of exact colours). False when
    // none is written.
    bool writeKept(const ScreenRect& rect, const uint32_t* pixels, const uint32_t* canvas, uint8_t* indices) {
        bool any = false;
        for (int32_t y = 0; y < rect.height; ++y) {
            const int32_t regionY = rect.top - region.top + y;
            const size_t regionAt = static_cast<size_t>(regionY) * region.width + rect.left - region.left;
            const uint8_t* planRow = &plans[regionAt];
            const uint8_t* chosenRow = &chosen[regionAt];
            const size_t rowStart = static_cast<size_t>(rect.top + y) * screenWidth + rect.left;
            const uint32_t* shownRow = canvas + rowStart;
            const AreaRow area = areaRow(regionY);
            uint8_t* indexRow = indices + static_cast<size_t>(y) * rect.width;
            for (int32_t x = 0; x < rect.width; ++x) {
                if (planRow[x] != kKeep) continue;
                const int32_t regionX = rect.left - region.left + x;
                int32_t index = area.changed(regionX)                     ? chosenRow[x]
                                : frame.everyIndex && area.inside(regionX) ? area.index(regionX)
                                                                           : paletteMapper().exact(shownRow[x]);
                // An exact palette stays exact.
                if (index < 0 && palette.exactColors) continue;
                if (index < 0) index = paletteMapper().nearest(pixels[rowStart + x]);
                indexRow[x] = static_cast<uint8_t>(index);
                any = true;
            }
        }
        return any;
    }

    FramePalette palette;

private:
    // The analysed part of a region row, in region columns.
    struct AreaRow {
        int32_t begin = 0;
        int32_t end = 0;
        const uint8_t* changedPixels = nullptr;
        const uint8_t* indices = nullptr;

        bool inside(int32_t x) const { return x >= begin && x < end; }
        bool changed(int32_t x) const { return inside(x) && changedPixels[x - begin] != 0; }
        uint8_t index(int32_t x) const { return indices[x - begin]; }
    };

    AreaRow areaRow(int32_t y) const {
        const ScreenRect& area = frame.area;
        const int32_t screenY = region.top + y;
        AreaRow row;
        if (screenY < area.top || screenY >= area.top + area.height) return row;
        row.begin = area.left - region.left;
        row.end = row.begin + area.width;
        row.changedPixels = &frame.changed[static_cast<size_t>(screenY - area.top) * area.width];
        row.indices = &frame.indices[static_cast<size_t>(screenY - area.top) * area.width];
        return row;
    }

    const PaletteMapper& paletteMapper() {
        if (!mapper) mapper = std::make_unique<PaletteMapper>(palette.colors, palette.used, palette.transparentIndex);
        return *mapper;
    }

    // A colour the analysis did not see: exactly, if there is room for it.
    int32_t indexFor(uint32_t color) {
        int32_t index = paletteMapper().exact(color);
        if (index >= 0) return index;
        if (palette.append(color, index)) {
            mapper.reset();
            return index;
        }
        return paletteMapper().nearest(color);
    }

    const ScreenRect region;
    const FrameAnalysis& frame;
    const int32_t screenWidth;
    std::vector<uint8_t> plans;
    std::vector<uint8_t> chosen;
    std::unique_ptr<PaletteMapper> mapper;
};


// Where nearly every pixel changes (a pan), the few kept ones save little
// and break LZW's strings: the frame is written whole when that codes
// smaller, exactly (lossy coding follows the same choice).
void writeWholeWhenSmaller(RegionPlan& plan, const ScreenRect& rect, const uint32_t* pixels, const uint32_t* canvas,
                           SettledFrame& frame) {
    // Mostly kept: transparency surely codes smaller, and trying costs.
    const size_t area = static_cast<size_t>(rect.width) * static_cast<size_t>(rect.height);
    if (8 * plan.keptIn(rect) > kMostlyKeptEighths * area) return;
    std::vector<uint8_t> whole = frame.indices;
    if (!plan.writeKept(rect, pixels, canvas, whole.data())) return;
    const int32_t bits = frame.palette.bits;
    if (codeImageData(whole.data(), rect.width, rect.height, bits).size() <
        codeImageData(frame.indices.data(), rect.width, rect.height, bits).size()) {
        frame.indices.swap(whole);
    }
}

}  // namespace

ScreenRect FrameOptimizer::clearTurningTransparent(const uint32_t* pixels, const FrameAnalysis& frame) {
    const ScreenRect& area = frame.area;
    if (!(config.alpha || config.transparentColorSet) || !hasHeld || area.empty()) return ScreenRect{};
    int32_t left = config.width, right = -1, top = -1, bottom = -1;
    for (int32_t y = 0; y < area.height; ++y) {
        const size_t rowStart = static_cast<size_t>(area.top + y) * config.width + area.left;
        const uint8_t* changedRow = &frame.changed[static_cast<size_t>(y) * area.width];
        for (int32_t x = 0; x < area.width; ++x) {
            if (changedRow[x] && pixels[rowStart + x] == kTransparentPixel &&
                canvas[rowStart + x] != kTransparentPixel) {
                left = std::min(left, area.left + x);
                right = std::max(right, area.left + x);
                if (top < 0) top = area.top + y;
                bottom = area.top + y;
            }
        }
    }
    if (right < 0) return ScreenRect{};
    return clearAfterHeld(ScreenRect{left, top, right - left + 1, bottom - top + 1});
}

bool FrameOptimizer::commit(const uint32_t* pixels, const FrameAnalysis& frame, int32_t delay,
                            std::vector<SettledFrame>& settled) {
    const int32_t width = config.width;
    const bool first = framesCommitted == 0;
    const uint32_t frameDelay = static_cast<uint32_t>(delay) & 0xFFFF;
    if (first) canvas.assign(static_cast<size_t>(width) * config.height, kTransparentPixel);
    ++framesCommitted;

    // Pixels that turn transparent: only a disposal can clear them.
    const ScreenRect cleared = clearTurningTransparent(pixels, frame);
    const ScreenRect region = frame.area.united(cleared);
    if (region.empty()) {
        joinDelay(frameDelay, settled);
        return true;
    }
    // Diffusion re-dithers the changed pixels against what is shown.
    FrameAnalysis diffused;
    const bool diffusing = config.dither.mode == DitherMode::diffusion && !frame.area.empty();
    if (diffusing && !diffuseAnalysis(pixels, canvas.data(), width, config.dither.strength, frame, diffused)) {
        return false;
    }
    RegionPlan plan(region, diffusing ? diffused : frame, width);
    plan.classify(pixels, canvas.data(), keepTolerance(config.lossy), config.dither.mode != DitherMode::none);
    plan.writeShortKeptRuns(pixels, canvas.data(), shortestKeptRun(config.lossy));
    ScreenRect rect = first ? ScreenRect{0, 0, width, config.height} : plan.writtenRect();
    if (rect.empty() && cleared.empty()) {
        joinDelay(frameDelay, settled);
        return true;
    }
    // Nothing to draw, but the clearing must show from now on.
    if (rect.empty()) rect = ScreenRect{region.left, region.top, 1, 1};

    SettledFrame next;
    next.rect = rect;
    next.delay = frameDelay;
    next.lossy = config.lossy;
    next.palette = plan.palette;
    next.indices.resize(static_cast<size_t>(rect.width) * rect.height);
    plan.fillIndices(rect, next.indices.data());
    if (!first) writeWholeWhenSmaller(plan, rect, pixels, canvas.data(), next);
    if (config.lossy > 0) {
        // A transparent pixel's target is never read.
        next.target.resize(3 * next.indices.size());
        for (int32_t y = 0; y < rect.height; ++y) {
            const uint32_t* sourceRow = pixels + static_cast<size_t>(rect.top + y) * width + rect.left;
            uint8_t* targetRow = &next.target[3 * static_cast<size_t>(y) * rect.width];
            for (int32_t x = 0; x < rect.width; ++x) {
                targetRow[3 * x] = static_cast<uint8_t>(sourceRow[x] >> 16);
                targetRow[3 * x + 1] = static_cast<uint8_t>(sourceRow[x] >> 8);
                targetRow[3 * x + 2] = static_cast<uint8_t>(sourceRow[x]);
            }
        }
    }
    if (first) {
        next.palette.global = true;
        next.opensScreen = true;
        next.screenWidth = width;
        next.screenHeight = config.height;
        next.repeatCount = repeatCount;
        frameAnalyzer.setGlobalPalette(next.palette);
    }
    // The canvas shows the planned colours. Lossy coding may move a pixel
    // by its bound of the source; taking that into account would tie every
    // frame's plan to the coding of the one before, which is the slow part.
    uint32_t entryColors[256];
    for (int32_t k = 0; k < 256; ++k) entryColors[k] = next.palette.color(k);
    const auto transparentIndex = static_cast<uint8_t>(next.palette.transparentIndex);
    for (int32_t y = 0; y < rect.height; ++y) {
        const uint8_t* indexRow = &next.indices[static_cast<size_t>(y) * rect.width];
        uint32_t* canvasRow = &canvas[static_cast<size_t>(rect.top + y) * width + rect.left];
        for (int32_t x = 0; x < rect.width; ++x) {
            if (indexRow[x] != transparentIndex) canvasRow[x] = entryColors[indexRow[x]];
        }
    }
    hold(std::move(next), settled);
    return true;
}

void FrameOptimizer::joinDelay(uint32_t delay, std::vector<SettledFrame>& settled) {
    if (held.delay + delay <= 0xFFFF) {
        held.delay += delay;
        return;
    }
    SettledFrame still;
    still.rect = ScreenRect{0, 0, 1, 1};
    still.palette = frameAnalyzer.globalPalette();
    still.indices.assign(1, static_cast<uint8_t>(still.palette.transparentIndex));
    still.delay = delay;
    hold(std::move(still), settled);
}

void FrameOptimizer::hold(SettledFrame&& frame, std::vector<SettledFrame>& settled) {
    if (hasHeld) settled.push_back(std::move(held));
    held = std::move(frame);
    hasHeld = true;
}

void FrameOptimizer::finish(std::vector<SettledFrame>& settled) {
    if (hasHeld) settled.push_back(std::move(held));
    hasHeld = false;
}

void FrameOptimizer::writeHeld(std::ostream& out) const {
    std::string bytes;
    if (hasHeld) writeSettledFrame(held, bytes);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

void writeSettledFrame(const SettledFrame& frame, std::string& out) {
    const FramePalette& palette = frame.palette;
    const size_t tableBytes = 3 * (size_t{1} << palette.bits);
    const auto putShort = [&](uint32_t value) {
        out.push_back(static_cast<char>(value & 0xFF));
        out.push_back(static_cast<char>((value >> 8) & 0xFF));
    };
    const auto putTable = [&] { out.append(reinterpret_cast<const char*>(palette.colors), tableBytes); };
    if (frame.opensScreen) {
        putShort(static_cast<uint32_t>(frame.screenWidth));
        putShort(static_cast<uint32_t>(frame.screenHeight));
        out.push_back(static_cast<char>(0xF0 | (palette.bits - 1)));
        // Background: the transparent entry, for decoders that clear to it.
        out.push_back(static_cast<char>(palette.transparentIndex));
        out.push_back(0);
        putTable();
        if (frame.repeatCount >= 0) {
            out.append("\x21\xFF\x0BNETSCAPE2.0\x03\x01", 16);
            putShort(static_cast<uint32_t>(frame.repeatCount));
            out.push_back(0);
        }
    }
    out.append("\x21\xF9\x04", 3);
    out.push_back(static_cast<char>(frame.disposal << 2 | 1));
    putShort(frame.delay);
    out.push_back(static_cast<char>(palette.transparentIndex));
    out.push_back(0);
    out.push_back(0x2C);
    putShort(static_cast<uint32_t>(frame.rect.left));
    putShort(static_cast<uint32_t>(frame.rect.top));
    putShort(static_cast<uint32_t>(frame.rect.width));
    putShort(static_cast<uint32_t>(frame.rect.height));
    out.push_back(static_cast<char>(palette.global ? 0x00 : 0x80 | (palette.bits - 1)));
    if (!palette.global) putTable();
    std::vector<uint8_t> indices = frame.indices;
    out += codeImageData(indices.data(), frame.rect.width, frame.rect.height, palette,
                         frame.target.empty() ? nullptr : frame.target.data(), frame.lossy);
}
