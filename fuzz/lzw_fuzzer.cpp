// LZWEncoder alone: random index buffers, image sizes and colour depths,
// through the buffered and the plain coder, decoded back by an independent
// decoder. The indices must come back exactly, with nothing to spare.

#include "FuzzSupport.h"
#include "LzwDecode.h"

#include "encoder/Kernels.h"
#include "lzw/LZWEncoder.h"

#include <algorithm>
#include <sstream>

namespace {

// Keeps one run fast while still passing the 4096-code table many times.
constexpr uint32_t kLargestImage = 1 << 17;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzInput input(data, size);
    flickerloomForcePlainKernels(input.byte() & 1);
    const int32_t colorDepth = static_cast<int32_t>(input.range(0, 8));
    const int32_t codeSize = std::max(2, colorDepth);
    const uint32_t width = input.range(0, 1024);
    const uint32_t height = width == 0 ? input.range(0, 16) : input.range(0, kLargestImage / width);
    const size_t pixelCount = static_cast<size_t>(width) * height;

    // Indices must lie below 2^codeSize; masking keeps every input usable.
    std::vector<uint8_t> indices = input.bytes(pixelCount);
    const uint8_t mask = static_cast<uint8_t>((1 << codeSize) - 1);
    for (uint8_t& index : indices) {
        index &= mask;
    }

    LZWEncoder encoder(static_cast<int32_t>(width), static_cast<int32_t>(height), indices.data(), colorDepth);
    std::ostringstream out(std::ios::binary);
    encoder.encode(out);
    const std::string encoded = out.str();
    recordOutput(encoded);

    const std::string what = std::to_string(width) + "x" + std::to_string(height) + " at depth " +
                             std::to_string(colorDepth) + " (" + flickerloomKernelName() + ")";
    const LzwDecoded decoded = decodeGifImageData(reinterpret_cast<const uint8_t*>(encoded.data()), encoded.size());
    expectTrue(decoded.ok, what + ": " + decoded.error);
    expectEqual(decoded.minCodeSize, codeSize, what + ": code size");
    expectEqual(decoded.indices, indices, what + ": indices");
    flickerloomForcePlainKernels(false);
    return 0;
}
