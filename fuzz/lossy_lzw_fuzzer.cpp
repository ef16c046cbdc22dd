// The lossy LZW coder: random indices, palettes, targets, transparent
// indices and levels, decoded back by an independent decoder. What decodes
// must be what the coder says it coded, every pixel within the bound of its
// target, transparent pixels exactly transparent, and level 0 the exact
// coder's bytes; and the faster search the plain one's bytes and indices.

#include "FuzzSupport.h"
#include "LzwDecode.h"

#include "lzw/LZWEncoder.h"
#include "lzw/LossyLZW.h"

#include <cstdlib>
#include <sstream>
#include <string>

namespace {

// Enough to pass the 4096-code table a few times and keep a run quick.
constexpr uint32_t kLargestImage = 1 << 15;

int32_t distance(const uint8_t* a, const uint8_t* b) {
    return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    const uint32_t width = input.range(0, 512);
    const uint32_t height = width == 0 ? input.range(0, 8) : input.range(0, kLargestImage / width);
    const size_t pixelCount = static_cast<size_t>(width) * height;
    const uint8_t levelChoice = input.byte();
    const int32_t level = levelChoice < 16 ? 0 : levelChoice < 240 ? levelChoice - 16 : static_cast<int32_t>(input.u32() % 100000);
    const int32_t transparent = static_cast<int32_t>(input.range(0, 256)) - 1;
    // Palettes whose colours crowd together give the search the most choice.
    const uint8_t spread = static_cast<uint8_t>(input.range(1, 255));
    std::vector<uint8_t> palette = input.bytes(768);
    for (uint8_t& channel : palette) channel = static_cast<uint8_t>(channel % spread);
    const uint8_t distinct = static_cast<uint8_t>(input.range(1, 255));
    std::vector<uint8_t> original = input.bytes(pixelCount);
    for (uint8_t& index : original) index = static_cast<uint8_t>(index % distinct);
    const bool withTargets = input.byte() & 1;
    std::vector<uint8_t> targets;
    if (withTargets) targets = input.bytes(3 * pixelCount);

    std::vector<uint8_t> indices = original;
    std::vector<uint8_t> out;
    const std::string what = std::to_string(width) + "x" + std::to_string(height) + " at level " + std::to_string(level) +
                             ", transparent " + std::to_string(transparent);
    expectTrue(encodeLossyImageData(indices.data(), static_cast<int32_t>(width), static_cast<int32_t>(height),
                                    palette.data(), withTargets ? targets.data() : nullptr, transparent, level, out),
               what + ": refused");
    recordOutput(std::string(out.begin(), out.end()));
    // The plain reference search must write the same.
    std::vector<uint8_t> plainIndices = original;
    std::vector<uint8_t> plainOut;
    LossyLZWCoder::forcePlain(true);
    const bool plainDone = encodeLossyImageData(plainIndices.data(), static_cast<int32_t>(width),
                                                static_cast<int32_t>(height), palette.data(),
                                                withTargets ? targets.data() : nullptr, transparent, level, plainOut);
    LossyLZWCoder::forcePlain(false);
    expectTrue(plainDone, what + ": refused by the plain search");
    expectEqual(out, plainOut, what + ": the plain search's bytes");
    expectEqual(indices, plainIndices, what + ": the plain search's indices");

    const LzwDecoded decoded = decodeGifImageData(out.data(), out.size());
    expectTrue(decoded.ok, what + ": " + decoded.error);
    expectEqual(decoded.minCodeSize, 8, what + ": code size");
    expectEqual(decoded.indices, indices, what + ": decoded against returned indices");
    for (size_t p = 0; p < pixelCount; ++p) {
        const uint8_t* target = withTargets ? &targets[3 * p] : &palette[3 * original[p]];
        const int32_t extra = distance(target, &palette[3 * indices[p]]) - distance(target, &palette[3 * original[p]]);
        expectTrue(extra <= lossyBound(level), what + ", pixel " + std::to_string(p) + ": have " + std::to_string(extra) +
                                                   " past its input's error, want at most " +
                                                   std::to_string(lossyBound(level)));
        expectEqual(indices[p] == transparent, original[p] == transparent,
                    what + ", pixel " + std::to_string(p) + ": transparent");
    }
    if (level == 0) {
        std::ostringstream exact(std::ios::binary);
        LZWEncoder encoder(static_cast<int32_t>(width), static_cast<int32_t>(height), original.data(), 8);
        encoder.encode(exact);
        const std::string want = exact.str();
        expectEqual(out, std::vector<uint8_t>(want.begin(), want.end()), what + ": exact coder's bytes");
    }
    return 0;
}
