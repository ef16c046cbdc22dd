// Dithering (quantizer/Dither.h) on random pixels, palettes, screen places,
// strengths and kept pixels: the cached lookup gives the indices of trying
// every entry; every index is one the palette offers; kept pixels are left
// alone; ordered dithering of part of an area gives that part's indices of
// the whole (they depend on nothing but colour and screen position); at
// strength 0 both modes give each pixel its nearest entry.

#include <cstdint>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "encoder/DitherLookup.h"
#include "encoder/PaletteMapper.h"
#include "quantizer/Dither.h"

namespace {

// Fills the index buffer before dithering, so a kept pixel must still hold it afterwards. It is
// 238, so with 238 entries or fewer a pixel wrongly left unwritten also fails the palette check.
constexpr uint8_t kUntouched = 0xEE;

// The reference for the cached lookup: each call goes straight to the mapper's plain search. It
// holds the mapper by reference, so the mapper must outlive it.
class PlainLookup : public PaletteLookup {
public:
    PlainLookup(const uint8_t* colorTable, const PaletteMapper& mapper) : PaletteLookup(colorTable), mapper(mapper) {}
    int32_t nearest(int32_t red, int32_t green, int32_t blue) override {
        // Packs the colour as 0xRRGGBB, so 1, 2, 3 becomes 0x010203. Each component must lie in
        // 0..255, or it would spill into its neighbour's bits.
        return mapper.nearestPlain(static_cast<uint32_t>(red << 16 | green << 8 | blue));
    }

private:
    const PaletteMapper& mapper;
};

// Runs one mode over the whole area and returns one index per pixel. The sizes of rgb and kept
// must match the area; shown is passed on in diffusion mode only.
std::vector<uint8_t> dither(DitherMode mode, PaletteLookup& lookup, const std::vector<uint8_t>& rgb,
                            const DitherArea& area, int32_t strength, const std::vector<uint8_t>& kept,
                            const std::vector<uint8_t>& shown) {
    std::vector<uint8_t> indices(rgb.size() / 3, kUntouched);
    const bool done = mode == DitherMode::ordered
                          ? orderedDither(rgb.data(), area, strength, lookup, indices.data(), kept.data())
                          : diffusionDither(rgb.data(), area, strength, lookup, indices.data(), kept.data(),
                                            shown.data());
    expectTrue(done, "dithering succeeds");
    return indices;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const auto mode = input.byte() & 1 ? DitherMode::ordered : DitherMode::diffusion;
    const int32_t strength = static_cast<int32_t>(input.range(0, kDitherStrengthUnit));
    const auto entries = static_cast<int32_t>(input.range(1, 256));
    const int32_t skipped = input.byte() & 1 ? static_cast<int32_t>(input.range(0, entries - 1)) : -1;
    // The only entry is the skipped one, so no index would be left to give a pixel.
    if (entries == 1 && skipped == 0) return 0;
    const DitherArea area{static_cast<int32_t>(input.range(0, 300)), static_cast<int32_t>(input.range(0, 300)),
                          static_cast<int32_t>(input.range(1, 40)), static_cast<int32_t>(input.range(1, 24))};
    // Always room for 256 entries of 3 bytes; those past the drawn count stay black and must never
    // be chosen.
    std::vector<uint8_t> colorTable(768, 0);
    const std::vector<uint8_t> colors = input.bytes(3 * static_cast<size_t>(entries));
    std::copy(colors.begin(), colors.end(), colorTable.begin());
    const size_t pixels = static_cast<size_t>(area.width) * area.height;
    const std::vector<uint8_t> rgb = input.bytes(3 * pixels);
    const std::vector<uint8_t> shown = input.bytes(3 * pixels);
    const uint8_t keptShare = input.byte();
    std::vector<uint8_t> kept(pixels);
    const std::vector<uint8_t> keptBytes = input.bytes(pixels);
    // The halved share is at most 127, so fewer than half of the byte values mark a pixel as kept.
    // A share of 200 keeps bytes below 100; 0 or 1 keeps none.
    for (size_t p = 0; p < pixels; ++p) kept[p] = keptBytes[p] < keptShare / 2;

    const PaletteMapper mapper(colorTable.data(), entries, skipped);
    DitherLookup cached(colorTable.data(), mapper);
    PlainLookup plain(colorTable.data(), mapper);
    // Both runs get the same arguments apart from the lookup, so a difference in the indices comes
    // from the lookup.
    const std::vector<uint8_t> fast = dither(mode, cached, rgb, area, strength, kept, shown);
    expectEqual(fast, dither(mode, plain, rgb, area, strength, kept, shown), "cached lookup against the plain one");

    for (size_t p = 0; p < pixels; ++p) {
        const std::string where = "pixel " + std::to_string(p);
        if (kept[p]) {
            expectEqual(fast[p], kUntouched, where + " is kept");
            // The palette check below doesn't apply here, as 238 may lie beyond the entries.
            continue;
        }
        // Without a skipped entry, skipped is -1, which no index equals, so only the range counts.
        expectTrue(fast[p] < entries && fast[p] != skipped, where + " has an entry of the palette");
        if (strength == 0) {
            const auto color = static_cast<uint32_t>(rgb[3 * p] << 16 | rgb[3 * p + 1] << 8 | rgb[3 * p + 2]);
            expectEqual(fast[p], mapper.nearestPlain(color), where + " at strength 0 is its nearest entry");
        }
    }

    // Diffusion is left out because it carries error between pixels, so a cut would change the
    // result. A width of 1 leaves no column to cut off.
    if (mode == DitherMode::ordered && area.width > 1) {
        // The area's right part on its own, at the same screen place.
        const int32_t cut = static_cast<int32_t>(input.range(1, static_cast<uint32_t>(area.width - 1)));
        // The left edge moves along with the cut so that each pixel keeps its screen position.
        // Left 100, width 10 and cut 3 give left 103 and width 7.
        const DitherArea part{area.left + cut, area.top, area.width - cut, area.height};
        std::vector<uint8_t> partRgb;
        std::vector<uint8_t> partKept;
        for (int32_t y = 0; y < area.height; ++y) {
            // Counted in pixels, hence the factor 3 for rgb. With width 10 and cut 3, row 2 starts
            // at pixel 23, which is byte 69.
            const size_t rowStart = static_cast<size_t>(y) * area.width + cut;
            partRgb.insert(partRgb.end(), rgb.begin() + 3 * rowStart, rgb.begin() + 3 * (rowStart + part.width));
            partKept.insert(partKept.end(), kept.begin() + rowStart, kept.begin() + rowStart + part.width);
        }
        // The cached lookup is used again with what the first run left in it, which must not alter
        // an index. partRgb merely fills the place of shown, which ordered mode ignores.
        const std::vector<uint8_t> partIndices = dither(mode, cached, partRgb, part, strength, partKept, partRgb);
        for (int32_t y = 0; y < area.height; ++y) {
            for (int32_t x = 0; x < part.width; ++x) {
                // Column x of the part is column cut + x of the whole. Kept pixels are compared
                // too, and hold kUntouched on both sides.
                expectEqual(partIndices[static_cast<size_t>(y) * part.width + x],
                            fast[static_cast<size_t>(y) * area.width + cut + x],
                            "ordered index at screen " + std::to_string(part.left + x) + "," +
                                std::to_string(part.top + y) + " dithered as part of a smaller area");
            }
        }
    }
    recordOutput(std::string(fast.begin(), fast.end()));
    return 0;
}
