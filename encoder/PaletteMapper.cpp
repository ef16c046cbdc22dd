/*
 * Finds palette entries for colours through a list sorted by green, and gathers the distinct
 * colours of a pixel array. The constructor builds the list and a table of starting positions,
 * which the searches then only read. The cached form puts a hash table of earlier answers in front
 * of the nearest search; it holds a reference, so the mapper must outlive it.
 */
#include "encoder/PaletteMapper.h"

#include <algorithm>

PaletteMapper::PaletteMapper(const uint8_t* colors, int32_t count, int32_t skipped) {
    entries.reserve(static_cast<size_t>(count));
    for (int32_t k = 0; k < count; ++k) {
        if (k == skipped) continue;
        entries.push_back(Entry{colors[3 * k], colors[3 * k + 1], colors[3 * k + 2], k});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return a.green != b.green ? a.green < b.green : a.index < b.index;
    });
    size_t position = 0;
    // With greens 10, 10 and 200, positions 0 to 10 hold 0, 11 to 200 hold 2, and 201 to 256 hold
    // 3, the entry count. Position 256 lets exact() read g + 1 when g is 255.
    for (int32_t g = 0; g <= 256; ++g) {
        while (position < entries.size() && entries[position].green < g) ++position;
        firstWithGreen[g] = static_cast<int32_t>(position);
    }
}

int32_t PaletteMapper::nearest(uint32_t color) const {
    const int32_t r = static_cast<int32_t>((color >> 16) & 0xFF);
    const int32_t g = static_cast<int32_t>((color >> 8) & 0xFF);
    const int32_t b = static_cast<int32_t>(color & 0xFF);
    int32_t best = -1;
    // Above the largest possible distance, 3 x 255 x 255 = 195075, so the first entry considered
    // replaces it.
    int32_t bestDistance = 1 << 30;
    const auto consider = [&](const Entry& e) {
        const int32_t dr = r - e.red;
        const int32_t db = b - e.blue;
        const int32_t dg = g - e.green;
        const int32_t distance = dr * dr + dg * dg + db * db;
        if (distance < bestDistance || (distance == bestDistance && e.index < best)) {
            bestDistance = distance;
            best = e.index;
        }
    };
    const int32_t count = static_cast<int32_t>(entries.size());
    // Equal distances must still be seen, for the lowest index to win.
    for (int32_t i = firstWithGreen[g]; i < count; ++i) {
        const int32_t dg = entries[i].green - g;
        // Later entries are at least as far off in green. With a best of 25, a green 6 away (36)
        // ends the walk, while one 5 away is still tried.
        if (dg * dg > bestDistance) break;
        consider(entries[i]);
    }
    for (int32_t i = firstWithGreen[g] - 1; i >= 0; --i) {
        const int32_t dg = g - entries[i].green;
        if (dg * dg > bestDistance) break;
        consider(entries[i]);
    }
    return best;
}

int32_t PaletteMapper::nearestPlain(uint32_t color) const {
    int32_t best = -1;
    int32_t bestDistance = 1 << 30;
    for (const Entry& e : entries) {
        const uint32_t entryColor = static_cast<uint32_t>(e.red << 16 | e.green << 8 | e.blue);
        const int32_t distance = squaredDistance(color, entryColor);
        if (distance < bestDistance || (distance == bestDistance && e.index < best)) {
            bestDistance = distance;
            best = e.index;
        }
    }
    return best;
}

int32_t PaletteMapper::exact(uint32_t color) const {
    const int32_t r = static_cast<int32_t>((color >> 16) & 0xFF);
    const int32_t g = static_cast<int32_t>((color >> 8) & 0xFF);
    const int32_t b = static_cast<int32_t>(color & 0xFF);
    for (int32_t i = firstWithGreen[g]; i < firstWithGreen[g + 1]; ++i) {
        if (entries[i].red == r && entries[i].blue == b) return entries[i].index;
    }
    return -1;
}

CachedMapper::CachedMapper(const PaletteMapper& mapper) : mapper(mapper), keys(kSlots, 0), answers(kSlots, 0) {}

int32_t CachedMapper::nearest(uint32_t color) {
    // The product's top 14 bits pick the slot. Colours sharing a slot overwrite each other, which
    // costs a new search but gives no wrong answer, as the key holds the whole colour.
    const uint32_t slot = ((color * 2654435761u) >> 18) & (kSlots - 1);
    if (keys[slot] == color + 1) return answers[slot];
    const int32_t index = mapper.nearest(color);
    // An answer of -1 would not fit the byte, so it is not stored.
    if (index >= 0) {
        keys[slot] = color + 1;
        answers[slot] = static_cast<uint8_t>(index);
    }
    return index;
}

bool distinctColors(const uint32_t* colors, size_t count, size_t limit, std::vector<uint32_t>& distinct) {
    // Open addressing at under half load; colour plus one, 0 for empty.
    size_t slots = 16;
    while (slots < 2 * (limit + 1)) slots *= 2;
    std::vector<uint32_t> table(slots, 0);
    distinct.clear();
    for (size_t i = 0; i < count; ++i) {
        if (i > 0 && colors[i] == colors[i - 1]) continue;
        const uint32_t key = colors[i] + 1;
        // At most `limit` slots fill (255 of 512, say), so probing ends at an empty one.
        size_t slot = (key * 2654435761u) & (slots - 1);
        while (table[slot] != 0 && table[slot] != key) slot = (slot + 1) & (slots - 1);
        if (table[slot] == key) continue;
        if (distinct.size() == limit) return false;
        table[slot] = key;
        distinct.push_back(colors[i]);
    }
    std::sort(distinct.begin(), distinct.end());
    return true;
}
