// The palette refinement's fast paths against its plain reference, on a
// small frame and a seed palette made from the input: each kernel set's
// nearest-entry search against a search of all 256 entries, its pixel
// passes against a colour index built from its definition and against the
// scalar set's, and whole refinements through every set against the plain
// per-pixel path. Stops at the first difference, naming the kernel set and
// the values.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "FuzzSupport.h"
#include "RefineDiff.h"

namespace {

// The pixel passes see frames that fill a cell and spill into the next;
// the searches and the whole refinement, whose plain path measures all 256
// entries for every colour and step, see the frame's first pixels.
constexpr uint32_t kMostPixels = kRefineColoursPerCell + 512;
constexpr uint32_t kMostRefinedPixels = 192;
// Entries left without pixels move to the worst served colours, picked
// among the worst eight per such entry: frames of more colours than that,
// refined for a step or two, make the pick look past a cut.
constexpr uint32_t kMostCrowdedPixels = 1536;

void check(const std::string& difference) {
    if (!difference.empty()) fuzzFail(difference);
}

uint32_t colourFrom(FuzzInput& input) { return input.u32() & 0xFFFFFF; }

uint32_t packed(uint32_t red, uint32_t green, uint32_t blue) { return red << 16 | green << 8 | blue; }

// A colour near `colour`: each component moved by up to `reach` either way,
// kept in 0..255.
uint32_t colourNear(FuzzInput& input, uint32_t colour, uint32_t reach) {
    uint32_t moved = 0;
    for (uint32_t shift : {16u, 8u, 0u}) {
        const int32_t component = static_cast<int32_t>((colour >> shift) & 0xFF) +
                                  static_cast<int32_t>(input.range(0, 2 * reach)) - static_cast<int32_t>(reach);
        moved |= static_cast<uint32_t>(component < 0 ? 0 : component > 255 ? 255 : component) << shift;
    }
    return moved;
}

void append(std::vector<uint8_t>& rgb, uint32_t colour) {
    rgb.insert(rgb.end(), {static_cast<uint8_t>(colour >> 16), static_cast<uint8_t>(colour >> 8),
                           static_cast<uint8_t>(colour)});
}

// A cell's corner: each component of `colour` moved to the low or the high
// end of its cell's range.
uint32_t cellCorner(uint32_t colour) {
    uint32_t corner = 0;
    for (uint32_t shift : {16u, 8u, 0u}) {
        const uint32_t component = (colour >> shift) & 0xFF;
        const uint32_t low = component & ~static_cast<uint32_t>(kRefineCellWidth - 1);
        corner |= (component & 1 ? low + kRefineCellWidth - 1 : low) << shift;
    }
    return corner;
}

// Any colours; a few colours over and over; colours close around one point,
// often across cell borders; a run of neighbouring places in one cell (up
// to whole cells); only components 0 and 255; one colour; or a few corners
// of cells, where an entry outside the cell can tie with one inside.
std::vector<uint8_t> frameFrom(FuzzInput& input) {
    const uint32_t layout = input.range(0, 6);
    const uint32_t pixels = input.range(1, kMostPixels);
    std::vector<uint8_t> rgb;
    if (layout == 0) return input.bytes(3 * static_cast<size_t>(pixels));
    std::vector<uint32_t> few(input.range(1, 12));
    for (uint32_t& colour : few) colour = colourFrom(input);
    const uint32_t centre = colourFrom(input);
    const uint32_t reach = input.range(1, 24);
    const uint32_t cell = input.range(0, (1u << kRefineCellBits) - 1);
    const uint32_t firstPlace = input.range(0, kRefineColoursPerCell - 1);
    for (uint32_t p = 0; p < pixels; ++p) {
        switch (layout) {
            case 1: append(rgb, few[input.range(0, static_cast<uint32_t>(few.size()) - 1)]); break;
            case 2: append(rgb, colourNear(input, centre, reach)); break;
            case 3: {
                // Places in order from firstPlace, on into the next cells.
                const uint32_t at = cell * kRefineColoursPerCell + firstPlace + p;
                const uint32_t c = (at / kRefineColoursPerCell) % (1u << kRefineCellBits);
                const uint32_t place = at % kRefineColoursPerCell;
                append(rgb, packed((c >> 8) << 4 | place >> 8, ((c >> 4) & 15) << 4 | ((place >> 4) & 15),
                                   (c & 15) << 4 | (place & 15)));
                break;
            }
            case 4: {
                const uint32_t corners = input.byte();
                append(rgb, packed(corners & 1 ? 255 : 0, corners & 2 ? 255 : 0, corners & 4 ? 255 : 0));
                break;
            }
            case 5: append(rgb, centre); break;
            default: append(rgb, cellCorner(few[input.range(0, static_cast<uint32_t>(few.size()) - 1)])); break;
        }
    }
    return rgb;
}

// Two colours mirrored about `centre`: each component moved by the same
// amount, up to 16, one way and the other, kept in 0..255.
std::pair<uint32_t, uint32_t> mirroredAbout(FuzzInput& input, uint32_t centre) {
    const auto clamped = [](int32_t value) { return static_cast<uint32_t>(value < 0 ? 0 : value > 255 ? 255 : value); };
    std::pair<uint32_t, uint32_t> pair;
    for (uint32_t shift : {16u, 8u, 0u}) {
        const int32_t component = static_cast<int32_t>((centre >> shift) & 0xFF);
        const int32_t offset = static_cast<int32_t>(input.range(0, 32)) - 16;
        pair.first |= clamped(component - offset) << shift;
        pair.second |= clamped(component + offset) << shift;
    }
    return pair;
}

uint32_t pixelOf(const std::vector<uint8_t>& rgb, FuzzInput& input) {
    return refinediff::pixelColour(rgb, input.range(0, static_cast<uint32_t>(rgb.size() / 3) - 1));
}

// 256 entries: any; a few colours repeated through the table (equal
// entries, ties everywhere); the frame's own colours, moved a little; a few
// colours and the rest far from the first pixel (entries left without
// pixels); one colour throughout; or pairs mirrored about a pixel, at equal
// distances from it.
std::vector<uint8_t> paletteFrom(FuzzInput& input, const std::vector<uint8_t>& rgb) {
    const uint32_t layout = input.range(0, 5);
    if (layout == 0) return input.bytes(768);
    std::vector<uint32_t> few(input.range(1, 16));
    for (uint32_t& colour : few) colour = colourFrom(input);
    const uint32_t one = colourFrom(input);
    const uint32_t reach = input.range(0, 8);
    std::pair<uint32_t, uint32_t> pair;
    std::vector<uint8_t> table;
    for (uint32_t k = 0; k < 256; ++k) {
        switch (layout) {
            case 1: append(table, few[k % few.size()]); break;
            case 2: append(table, colourNear(input, pixelOf(rgb, input), reach)); break;
            case 3: {
                // Within 15 of the far end of every component from the
                // first pixel.
                const uint32_t first = refinediff::pixelColour(rgb, 0);
                uint32_t farCorner = 0;
                for (uint32_t shift : {16u, 8u, 0u}) {
                    const uint32_t give = input.byte() & 15;
                    farCorner |= (((first >> shift) & 0xFF) < 128 ? 255 - give : give) << shift;
                }
                append(table, k < few.size() ? few[k] : farCorner);
                break;
            }
            case 4: append(table, one); break;
            default:
                if (k % 2 == 0) pair = mirroredAbout(input, pixelOf(rgb, input));
                append(table, k % 2 == 0 ? pair.first : pair.second);
                break;
        }
    }
    return table;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput input(data, size);
    const std::vector<uint8_t> rgb = frameFrom(input);
    const size_t refinedPixels = std::min<size_t>(rgb.size() / 3, kMostRefinedPixels);
    const std::vector<uint8_t> refined(rgb.begin(), rgb.begin() + 3 * static_cast<ptrdiff_t>(refinedPixels));
    const std::vector<uint8_t> seed = paletteFrom(input, refined);
    // One past each end of the range as well: the step count is clamped.
    const int32_t steps = static_cast<int32_t>(input.range(0, kMaxRefineSteps + 2)) - 1;

    check(refinediff::diffPixelPasses(rgb));
    std::vector<uint32_t> colours;
    for (size_t p = 0; p < refinedPixels; ++p) colours.push_back(refinediff::pixelColour(refined, p));
    for (uint32_t extra = input.range(0, 64); extra > 0; --extra) colours.push_back(colourFrom(input));
    check(refinediff::diffNearest(seed.data(), colours));
    check(refinediff::diffRefinement(refined, seed.data(), steps));
    if (input.byte() & 1) {
        const size_t crowdedPixels = std::min<size_t>(rgb.size() / 3, kMostCrowdedPixels);
        const std::vector<uint8_t> crowded(rgb.begin(), rgb.begin() + 3 * static_cast<ptrdiff_t>(crowdedPixels));
        check(refinediff::diffRefinement(crowded, paletteFrom(input, crowded).data(),
                                         static_cast<int32_t>(input.range(1, 2))));
    }

    // Every path gave these bytes; a 32-bit build must too.
    const refinediff::Refined result = refinediff::refine(activeRefineKernels(), refined, seed.data(), steps);
    recordOutput(std::string(result.table, result.table + sizeof result.table));
    recordOutput(std::string(result.indices.begin(), result.indices.end()));
    return 0;
}
