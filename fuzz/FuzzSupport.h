#pragma once

// What the fuzz targets share: a reader that turns the fuzzer's bytes into
// choices, and checks that stop the run at the first broken expectation,
// saying what was seen and what was expected.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return position_ >= size_; }
    // Past the end every read gives zeros, so any prefix is a whole run.
    uint8_t byte() { return empty() ? 0 : data_[position_++]; }
    uint16_t u16();
    uint32_t u32();
    // A value from low to high, both included.
    uint32_t range(uint32_t low, uint32_t high);
    // `count` bytes: the input's next ones, and once it runs out, the bytes
    // taken so far over again (zeros if none), so that large frames cost
    // the fuzzer nothing.
    std::vector<uint8_t> bytes(size_t count);

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

// A running digest of every byte stream a target produces, so that two
// builds (64-bit and 32-bit, say) can be shown to write the same bytes for
// the same inputs.
void recordOutput(const std::string& bytes);
// The digest since the last call, then starts afresh.
uint64_t takeOutputDigest();

[[noreturn]] void fuzzFail(const std::string& what);

void expectEqual(int64_t have, int64_t want, const std::string& what);
void expectEqual(const std::vector<uint8_t>& have, const std::vector<uint8_t>& want, const std::string& what);
void expectTrue(bool condition, const std::string& what);
