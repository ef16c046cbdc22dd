#pragma once

// Colour lookups in any palette: the nearest entry by squared RGB distance
// (the lowest index on ties), and the entry that holds a colour exactly.
// Colours are 0xRRGGBB. Internal to the core: not installed.

#include <cstddef>
#include <cstdint>
#include <vector>

class PaletteMapper {
public:
    // `colors` holds `count` entries of 3 bytes; entry `skipped` (-1: none)
    // is never chosen, so a transparent slot never stands for a colour.
    PaletteMapper(const uint8_t* colors, int32_t count, int32_t skipped);

    // -1 when the palette has no entry to choose.
    int32_t nearest(uint32_t color) const;
    // nearest() by trying all entries: the reference for the above.
    int32_t nearestPlain(uint32_t color) const;
    // The lowest index holding exactly `color`, or -1.
    int32_t exact(uint32_t color) const;

private:
    struct Entry {
        int32_t red;
        int32_t green;
        int32_t blue;
        int32_t index;
    };
    // Sorted by green, then index: a search walks out from the colour's
    // green and stops where green alone is farther than the best so far.
    std::vector<Entry> entries;
    // Position of the first entry whose green is at least g.
    int32_t firstWithGreen[257] = {};
};

// Maps many colours through a PaletteMapper, remembering recent answers:
// frames repeat their colours a lot. One per thread.
class CachedMapper {
public:
    explicit CachedMapper(const PaletteMapper& mapper);
    int32_t nearest(uint32_t color);

private:
    static constexpr uint32_t kSlots = 1u << 14;
    const PaletteMapper& mapper;
    // Colour plus one, 0 for an empty slot; the answer beside it.
    std::vector<uint32_t> keys;
    std::vector<uint8_t> answers;
};

// The distinct colours among `count` colours, ascending, when there are at
// most `limit`; false, with `distinct` unspecified, when there are more.
bool distinctColors(const uint32_t* colors, size_t count, size_t limit, std::vector<uint32_t>& distinct);

inline int32_t squaredDistance(uint32_t a, uint32_t b) {
    const int32_t dr = static_cast<int32_t>((a >> 16) & 0xFF) - static_cast<int32_t>((b >> 16) & 0xFF);
    const int32_t dg = static_cast<int32_t>((a >> 8) & 0xFF) - static_cast<int32_t>((b >> 8) & 0xFF);
    const int32_t db = static_cast<int32_t>(a & 0xFF) - static_cast<int32_t>(b & 0xFF);
    return dr * dr + dg * dg + db * db;
}
