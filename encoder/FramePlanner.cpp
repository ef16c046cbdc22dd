#include "encoder/FramePlanner.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "encoder/FrameSteps.h"
#include "lzw/LZWEncoder.h"
#include "lzw/LossyLZW.h"
#include "encoder/PaletteMapper.h"

namespace {

constexpr uint32_t kFewestTrainingSamples = 20000;

int32_t tableBitsFor(int32_t entries) {
    int32_t bits = 1;
    while ((1 << bits) < entries) ++bits;
    return bits;
}

void putShort(std::ostream& out, uint32_t value) {
    out.put(static_cast<char>(value & 0xFF));
    out.put(static_cast<char>((value >> 8) & 0xFF));
}

// Squared error of a palette entry against an opaque source colour.
int32_t entryError(const FramePalette& palette, int32_t index, uint32_t color) {
    return squaredDistance(palette.color(index), color);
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

int64_t sumOfErrors(const FramePalette& palette, const uint32_t* colors, size_t count, const uint8_t* indices) {
    int64_t sum = 0;
    for (size_t i = 0; i < count; ++i) sum += entryError(palette, indices[i], colors[i]);
    return sum;
}

}  // namespace

int32_t keepTolerance(int32_t lossy) {
    if (lossy <= 0) return 0;
    // About lossy / 10 a component: level 20 keeps pixels within 2 of each.
    const int32_t perComponent = (lossy + 5) / 10;
    return 3 * perComponent * perComponent;
}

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
    const size_t areaPixels = static_cast<size_t>(area.width) * static_cast<size_t>(std::max(area.height, 0));
    out.changed.assign(areaPixels, 0);
    out.indices.assign(areaPixels, 0);
    if (area.empty()) return true;

    // The opaque changed pixels' colours, in area order.
    std::vector<uint32_t> colors;
    for (int32_t y = 0; y < area.height; ++y) {
        const size_t rowStart = static_cast<size_t>(area.top + y) * width + area.left;
        for (int32_t x = 0; x < area.width; ++x) {
            const uint32_t pixel = pixels[rowStart + x];
            const bool differs = !previous || pixel != previous[rowStart + x];
            out.changed[static_cast<size_t>(y) * area.width + x] = differs;
            if (differs && pixel != kTransparentPixel) colors.push_back(pixel);
        }
    }

    std::vector<uint8_t> chosen(colors.size());
    std::vector<uint32_t> distinct;
    const bool fewColors = distinctColors(colors.data(), colors.size(), 255, distinct);
    bool useGlobal = false;
    int64_t globalError = 0;
    if (hasGlobal) {
        CachedMapper mapper(*globalMapper);
        for (size_t i = 0; i < colors.size(); ++i) chosen[i] = static_cast<uint8_t>(mapper.nearest(colors[i]));
        globalError = sumOfErrors(global, colors.data(), colors.size(), chosen.data());
        useGlobal = globalError == 0;
    }
    if (useGlobal) {
        out.palette = global;
    } else {
        std::vector<uint8_t> fresh(colors.size());
        FramePalette palette;
        if (fewColors) {
            exactPalette(distinct, palette);
            for (size_t i = 0; i < colors.size(); ++i) {
                fresh[i] = static_cast<uint8_t>(std::lower_bound(distinct.begin(), distinct.end(), colors[i]) -
                                                distinct.begin());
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
            uint8_t* table = quantizeRgbPixels(rgb.data(), pixelCount, sampleFactor, config.refineSteps, fresh.data(),
                                               entryUsed);
            if (!table) return false;
            std::memcpy(palette.colors, table, 768);
            std::free(table);
            freeLeastUsedEntry(palette, colors.data(), colors.size(), fresh.data());
        }
        const int64_t freshError = sumOfErrors(palette, colors.data(), colors.size(), fresh.data());
        // The global table, when it is nearly as good: 1/16 more error and
        // half a unit a pixel.
        useGlobal = hasGlobal && 16 * globalError <= 17 * freshError + 8 * static_cast<int64_t>(colors.size());
        if (useGlobal) {
            out.palette = global;
        } else {
            out.palette = palette;
            chosen.swap(fresh);
        }
    }

    size_t next = 0;
    for (int32_t y = 0; y < area.height; ++y) {
        const size_t rowStart = static_cast<size_t>(area.top + y) * width + area.left;
        for (int32_t x = 0; x < area.width; ++x) {
            const size_t at = static_cast<size_t>(y) * area.width + x;
            if (!out.changed[at]) continue;
            out.indices[at] = pixels[rowStart + x] == kTransparentPixel
                                  ? static_cast<uint8_t>(out.palette.transparentIndex)
                                  : chosen[next++];
        }
    }
    return true;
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
        held.indices.swap(indices);
        held.rect = grown;
        // The frame's lossy choices are made already: it is coded as shown.
        held.imageData = codeImageData(held.indices.data(), grown.width, grown.height, held.palette.bits);
    }
    held.disposal = 2;
    for (int32_t y = grown.top; y < grown.top + grown.height; ++y) {
        std::fill_n(&canvas[static_cast<size_t>(y) * config.width + grown.left], grown.width, kTransparentPixel);
    }
    return grown;
}

bool FrameOptimizer::commit(const uint32_t* pixels, const FrameAnalysis& frame, int32_t delay, std::ostream& out) {
    const int32_t width = config.width;
    const bool first = framesCommitted == 0;
    const uint32_t frameDelay = static_cast<uint32_t>(delay) & 0xFFFF;
    if (first) canvas.assign(static_cast<size_t>(width) * config.height, kTransparentPixel);
    const ScreenRect& area = frame.area;
    const auto inArea = [&](int32_t x, int32_t y) {
        return x >= area.left && x < area.left + area.width && y >= area.top && y < area.top + area.height;
    };

    // Pixels that turn transparent: only a disposal can clear them. They
    // differ from the previous frame, whose transparency the canvas shows.
    ScreenRect cleared;
    if (hasHeld && !area.empty()) {
        int32_t left = width, right = -1, top = -1, bottom = -1;
        for (int32_t y = 0; y < area.height; ++y) {
            const size_t rowStart = static_cast<size_t>(area.top + y) * width + area.left;
            for (int32_t x = 0; x < area.width; ++x) {
                if (frame.changed[static_cast<size_t>(y) * area.width + x] &&
                    pixels[rowStart + x] == kTransparentPixel && canvas[rowStart + x] != kTransparentPixel) {
                    left = std::min(left, area.left + x);
                    right = std::max(right, area.left + x);
                    if (top < 0) top = area.top + y;
                    bottom = area.top + y;
                }
            }
        }
        if (right >= 0) cleared = clearAfterHeld(ScreenRect{left, top, right - left + 1, bottom - top + 1});
    }

    const ScreenRect region = area.united(cleared);
    if (region.empty()) {
        joinDelay(frameDelay, out);
        ++framesCommitted;
        return true;
    }

    enum : uint8_t { kKeep, kTransparent, kWrite };
    const size_t regionPixels = static_cast<size_t>(region.width) * region.height;
    std::vector<uint8_t> state(regionPixels);
    std::vector<uint8_t> chosen(regionPixels);
    FramePalette palette = frame.palette;
    const uint8_t transparentIndex = static_cast<uint8_t>(palette.transparentIndex);
    std::unique_ptr<PaletteMapper> mapper;
    // A colour the analysis did not see: exactly, if there is room for it.
    const auto indexFor = [&](uint32_t color) {
        if (!mapper) mapper = std::make_unique<PaletteMapper>(palette.colors, palette.used, palette.transparentIndex);
        int32_t index = mapper->exact(color);
        if (index >= 0) return index;
        if (palette.append(color, index)) {
            mapper = std::make_unique<PaletteMapper>(palette.colors, palette.used, palette.transparentIndex);
            return index;
        }
        return mapper->nearest(color);
    };
    const int32_t tolerance = keepTolerance(config.lossy);

    for (int32_t y = 0; y < region.height; ++y) {
        const int32_t screenY = region.top + y;
        for (int32_t x = 0; x < region.width; ++x) {
            const int32_t screenX = region.left + x;
            const size_t at = static_cast<size_t>(y) * region.width + x;
            const size_t screenAt = static_cast<size_t>(screenY) * width + screenX;
            const uint32_t source = pixels[screenAt];
            const uint32_t shown = canvas[screenAt];
            bool changed = false;
            uint8_t index = 0;
            if (inArea(screenX, screenY)) {
                const size_t areaAt = static_cast<size_t>(screenY - area.top) * area.width + (screenX - area.left);
                changed = frame.changed[areaAt] != 0;
                index = frame.indices[areaAt];
            }
            if (source == kTransparentPixel) {
                state[at] = kTransparent;
            } else if (shown == kTransparentPixel) {
                state[at] = kWrite;
                chosen[at] = changed ? index : static_cast<uint8_t>(indexFor(source));
            } else if (!changed) {
                // Unchanged in the source: the canvas is as good as it was.
                state[at] = kKeep;
            } else {
                const int32_t keepError = squaredDistance(shown, source);
                const bool keep = keepError <= std::max(entryError(palette, index, source), tolerance);
                state[at] = keep ? kKeep : kWrite;
                chosen[at] = index;
            }
        }
    }

    // Short kept runs between written pixels cost more than they save: they
    // are written, with the shown colour where the palette has it so the
    // screen stays still, unless that would take an unchanged pixel farther
    // from its source than it is shown now.
    std::vector<uint8_t> runIndices;
    for (int32_t y = 0; y < region.height; ++y) {
        uint8_t* row = &state[static_cast<size_t>(y) * region.width];
        const int32_t screenY = region.top + y;
        int32_t x = 0;
        while (x < region.width && row[x] != kWrite) ++x;
        while (x < region.width) {
            int32_t end = x;
            while (end < region.width && row[end] == kWrite) ++end;
            int32_t runEnd = end;
            bool onlyKept = true;
            while (runEnd < region.width && row[runEnd] != kWrite) onlyKept &= row[runEnd++] == kKeep;
            bool writeRun = runEnd < region.width && onlyKept && runEnd - end < kShortestKeptRun;
            runIndices.clear();
            for (int32_t k = end; writeRun && k < runEnd; ++k) {
                const int32_t screenX = region.left + k;
                const size_t screenAt = static_cast<size_t>(screenY) * width + screenX;
                const uint32_t shown = canvas[screenAt];
                const uint32_t source = pixels[screenAt];
                if (!mapper) {
                    mapper = std::make_unique<PaletteMapper>(palette.colors, palette.used, palette.transparentIndex);
                }
                int32_t index = mapper->exact(shown);
                const bool changed =
                    inArea(screenX, screenY) &&
                    frame.changed[static_cast<size_t>(screenY - area.top) * area.width + screenX - area.left];
                if (index < 0 && changed) {
                    index = chosen[static_cast<size_t>(y) * region.width + k];
                } else if (index < 0) {
                    index = indexFor(source);
                    writeRun = entryError(palette, index, source) <= squaredDistance(shown, source);
                }
                runIndices.push_back(static_cast<uint8_t>(index));
            }
            if (writeRun) {
                std::fill(row + end, row + runEnd, kWrite);
                std::copy(runIndices.begin(), runIndices.end(), &chosen[static_cast<size_t>(y) * region.width + end]);
            }
            x = runEnd;
        }
    }

    ScreenRect rect;
    if (first) {
        rect = ScreenRect{0, 0, width, config.height};
    } else {
        int32_t left = region.width, right = -1, top = -1, bottom = -1;
        for (int32_t y = 0; y < region.height; ++y) {
            const uint8_t* row = &state[static_cast<size_t>(y) * region.width];
            for (int32_t x = 0; x < region.width; ++x) {
                if (row[x] != kWrite) continue;
                left = std::min(left, x);
                right = std::max(right, x);
                if (top < 0) top = y;
                bottom = y;
            }
        }
        if (right >= 0) {
            rect = ScreenRect{region.left + left, region.top + top, right - left + 1, bottom - top + 1};
        } else if (cleared.empty()) {
            joinDelay(frameDelay, out);
            ++framesCommitted;
            return true;
        } else {
            // Nothing to draw, but the clearing must show from now on.
            rect = ScreenRect{region.left, region.top, 1, 1};
        }
    }

    HeldFrame next;
    next.rect = rect;
    next.delay = frameDelay;
    next.indices.assign(static_cast<size_t>(rect.width) * rect.height, transparentIndex);
    std::vector<uint8_t> target(3 * next.indices.size(), 0);
    for (int32_t y = 0; y < rect.height; ++y) {
        for (int32_t x = 0; x < rect.width; ++x) {
            const int32_t regionX = rect.left + x - region.left;
            const int32_t regionY = rect.top + y - region.top;
            const size_t at = static_cast<size_t>(y) * rect.width + x;
            const size_t screenAt = static_cast<size_t>(rect.top + y) * width + rect.left + x;
            const bool inRegion = regionX >= 0 && regionX < region.width && regionY >= 0 && regionY < region.height;
            const size_t regionAt = static_cast<size_t>(regionY) * region.width + regionX;
            if (inRegion && state[regionAt] == kWrite) next.indices[at] = chosen[regionAt];
            const uint32_t source = pixels[screenAt];
            if (source != kTransparentPixel) {
                target[3 * at] = static_cast<uint8_t>(source >> 16);
                target[3 * at + 1] = static_cast<uint8_t>(source >> 8);
                target[3 * at + 2] = static_cast<uint8_t>(source);
            }
        }
    }
    next.palette = palette;
    if (first) {
        next.palette.global = true;
        frameAnalyzer.setGlobalPalette(next.palette);
    }
    next.imageData = codeImageData(next.indices.data(), rect.width, rect.height, next.palette, target.data(),
                                   config.lossy);
    // The canvas shows what a decoder shows: the coded indices.
    for (int32_t y = 0; y < rect.height; ++y) {
        for (int32_t x = 0; x < rect.width; ++x) {
            const uint8_t index = next.indices[static_cast<size_t>(y) * rect.width + x];
            if (index == transparentIndex) continue;
            canvas[static_cast<size_t>(rect.top + y) * width + rect.left + x] = next.palette.color(index);
        }
    }
    hold(std::move(next), out);
    ++framesCommitted;
    return true;
}

void FrameOptimizer::joinDelay(uint32_t delay, std::ostream& out) {
    if (held.delay + delay <= 0xFFFF) {
        held.delay += delay;
        return;
    }
    HeldFrame still;
    still.rect = ScreenRect{0, 0, 1, 1};
    still.palette = frameAnalyzer.globalPalette();
    still.indices.assign(1, static_cast<uint8_t>(still.palette.transparentIndex));
    still.delay = delay;
    still.imageData = codeImageData(still.indices.data(), 1, 1, still.palette.bits);
    hold(std::move(still), out);
}

void FrameOptimizer::hold(HeldFrame&& frame, std::ostream& out) {
    if (hasHeld) write(held, out);
    held = std::move(frame);
    hasHeld = true;
}

void FrameOptimizer::finish(std::ostream& out) {
    if (hasHeld) write(held, out);
    hasHeld = false;
}

void FrameOptimizer::write(const HeldFrame& frame, std::ostream& out) {
    const FramePalette& palette = frame.palette;
    const size_t tableBytes = 3 * (size_t{1} << palette.bits);
    if (!screenWritten) {
        putShort(out, static_cast<uint32_t>(config.width));
        putShort(out, static_cast<uint32_t>(config.height));
        out.put(static_cast<char>(0xF0 | (palette.bits - 1)));
        // Background: the transparent entry, for decoders that clear to it.
        out.put(static_cast<char>(palette.transparentIndex));
        out.put(0);
        out.write(reinterpret_cast<const char*>(palette.colors), static_cast<std::streamsize>(tableBytes));
        if (repeatCount >= 0) {
            out.write("\x21\xFF\x0BNETSCAPE2.0\x03\x01", 16);
            putShort(out, static_cast<uint32_t>(repeatCount));
            out.put(0);
        }
        screenWritten = true;
    }
    out.write("\x21\xF9\x04", 3);
    out.put(static_cast<char>(frame.disposal << 2 | 1));
    putShort(out, frame.delay);
    out.put(static_cast<char>(palette.transparentIndex));
    out.put(0);
    out.put(0x2C);
    putShort(out, static_cast<uint32_t>(frame.rect.left));
    putShort(out, static_cast<uint32_t>(frame.rect.top));
    putShort(out, static_cast<uint32_t>(frame.rect.width));
    putShort(out, static_cast<uint32_t>(frame.rect.height));
    out.put(static_cast<char>(palette.global ? 0x00 : 0x80 | (palette.bits - 1)));
    if (!palette.global) {
        out.write(reinterpret_cast<const char*>(palette.colors), static_cast<std::streamsize>(tableBytes));
    }
    out.write(frame.imageData.data(), static_cast<std::streamsize>(frame.imageData.size()));
}
