/*
 * Turns raw fuzzer bytes into numbers and buffers, folds output streams into one digest, and
 * aborts with a message when a check fails. The readers share one position that only moves
 * forward, so the order of calls decides which byte feeds which choice. The digest is global to
 * the process and runs on until takeOutputDigest resets it.
 */
#include "FuzzSupport.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

uint16_t FuzzInput::u16()
{
    // Low byte first: 34 12 in hex reads as 0x1234. The separate statement fixes the order of the
    // two reads, which a single expression would leave open.
    const uint16_t low = byte();
    return static_cast<uint16_t>(low | (byte() << 8));
}

uint32_t FuzzInput::u32()
{
    const uint32_t low = u16();
    return low | (static_cast<uint32_t>(u16()) << 16);
}

uint32_t FuzzInput::range(uint32_t low, uint32_t high)
{
    // Needs low <= high, or the subtraction wraps.
    const uint32_t span = high - low;
    if (span == 0) {
        return low;
    }
    // Takes only as many bytes as the span needs. For range(10, 20) a byte of 200 gives 10 + 200 %
    // 11 = 12.
    const uint32_t raw = span < 0x100 ? byte() : span < 0x10000 ? u16() : u32();
    // For the full 32-bit span, span + 1 would wrap to 0 and the modulo would divide by zero.
    return span == UINT32_MAX ? raw : low + raw % (span + 1);
}

std::vector<uint8_t> FuzzInput::bytes(size_t count)
{
    const size_t fresh = std::min(count, size_ - position_);
    std::vector<uint8_t> result(data_ + position_, data_ + position_ + fresh);
    position_ += fresh;
    result.resize(count);
    // Three fresh bytes a b c stretched to seven give a b c a b c a. The test on fresh also keeps
    // the modulo from dividing by zero.
    for (size_t i = fresh; fresh > 0 && i < count; ++i) {
        result[i] = result[i % fresh];
    }
    return result;
}

namespace {

// 64-bit FNV-1a.
constexpr uint64_t kDigestStart = 0xcbf29ce484222325ull;
constexpr uint64_t kDigestPrime = 0x100000001b3ull;
uint64_t outputDigest = kDigestStart;

}  // namespace

void recordOutput(const std::string& bytes)
{
    for (const char byte : bytes) {
        // Without the cast a negative char would sign-extend into the upper bits, and the digest
        // would depend on the platform's char.
        outputDigest = (outputDigest ^ static_cast<uint8_t>(byte)) * kDigestPrime;
    }
    // Marks where one stream ends, so that the split between streams counts.
    outputDigest = (outputDigest ^ 0x100) * kDigestPrime;
}

uint64_t takeOutputDigest()
{
    const uint64_t digest = outputDigest;
    outputDigest = kDigestStart;
    return digest;
}

void fuzzFail(const std::string& what)
{
    std::fprintf(stderr, "fuzz check failed: %s\n", what.c_str());
    std::fflush(stderr);
    std::abort();
}

void expectEqual(int64_t have, int64_t want, const std::string& what)
{
    if (have != want) {
        fuzzFail(what + ": have " + std::to_string(have) + ", want " + std::to_string(want));
    }
}

void expectEqual(const std::vector<uint8_t>& have, const std::vector<uint8_t>& want, const std::string& what)
{
    // Sizes come first because std::mismatch walks `want` for as long as `have` lasts.
    if (have.size() != want.size()) {
        fuzzFail(what + ": have " + std::to_string(have.size()) + " bytes, want " + std::to_string(want.size()));
    }
    const auto difference = std::mismatch(have.begin(), have.end(), want.begin());
    if (difference.first != have.end()) {
        const auto at = difference.first - have.begin();
        fuzzFail(what + ": at byte " + std::to_string(at) + " have " + std::to_string(*difference.first) +
                 ", want " + std::to_string(*difference.second));
    }
}

void expectTrue(bool condition, const std::string& what)
{
    if (!condition) {
        fuzzFail(what);
    }
}
