// The word-at-a-time host-to-RGB conversion against the byte-at-a-time one,
// over lengths that end on every alignment, with guard bytes after the RGB
// buffer to catch a write past its end.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "encoder/FrameSteps.h"

namespace {

constexpr uint8_t kGuard = 0xA5;
constexpr size_t kGuardBytes = 8;

std::vector<uint8_t> converted(void (*convert)(const uint8_t*, uint32_t, uint8_t*), const std::vector<uint8_t>& host) {
    const auto pixels = static_cast<uint32_t>(host.size() / 4);
    std::vector<uint8_t> rgb(3 * static_cast<size_t>(pixels) + kGuardBytes, kGuard);
    convert(host.data(), pixels, rgb.data());
    return rgb;
}

TEST(HostPixelsToRgb, MatchesTheByteCopyAndStaysInItsBuffer) {
    for (const uint32_t pixels : {0u, 1u, 2u, 3u, 4u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 640u * 360u + 3u}) {
        std::vector<uint8_t> host(4 * static_cast<size_t>(pixels));
        for (size_t i = 0; i < host.size(); ++i) host[i] = static_cast<uint8_t>((i * 2654435761u) >> 13);
        const std::vector<uint8_t> have = converted(hostPixelsToRgb, host);
        const std::vector<uint8_t> want = converted(hostPixelsToRgbPlain, host);
        ASSERT_EQ(have, want) << pixels << " pixels";
        for (size_t g = 0; g < kGuardBytes; ++g) {
            ASSERT_EQ(have[3 * static_cast<size_t>(pixels) + g], kGuard) << pixels << " pixels: guard byte " << g;
        }
        if (pixels > 0) {
            ASSERT_EQ(have[3 * static_cast<size_t>(pixels) - 1], host[4 * static_cast<size_t>(pixels) - 1])
                << pixels << " pixels: last blue";
        }
    }
}

}  // namespace
