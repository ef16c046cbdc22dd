/*
 * Decodes one image's LZW data into colour indices and reports the first departure from the
 * expected form as an error. The sub-blocks are first joined into one run of code bytes, which
 * CodeReader then cuts into codes of growing width. The main loop rebuilds the string table from
 * the codes themselves, emitting each code's string as it goes. Only a stream that passes every
 * check sets ok; after an error, indices may hold the part decoded so far.
 */
#include "LzwDecode.h"

namespace {

// GIF codes never exceed 12 bits, which caps the table at 4096 entries.
constexpr int kMaxCodeWidth = 12;
constexpr int kTableSize = 1 << kMaxCodeWidth;
constexpr size_t kLargestSubBlock = 254;

// Joining the payloads lets a code straddle two sub-blocks. `position` must point at the first
// length byte, just after the code-size byte.
bool gatherSubBlocks(const uint8_t* data, size_t size, size_t position, std::vector<uint8_t>& codes,
                     std::string& error)
{
    for (;;) {
        if (position >= size) {
            error = "no block terminator";
            return false;
        }
        const size_t length = data[position++];
        if (length == 0) {
            break;
        }
        if (length > kLargestSubBlock) {
            error = "sub-block of " + std::to_string(length) + " bytes";
            return false;
        }
        // Compared by subtraction, which cannot wrap because position is at most size here.
        if (length > size - position) {
            error = "sub-block runs past the data";
            return false;
        }
        codes.insert(codes.end(), data + position, data + position + length);
        position += length;
    }
    if (position != size) {
        error = std::to_string(size - position) + " bytes after the block terminator";
        return false;
    }
    return true;
}

// Reads codes least significant bit first. At width 3 the byte 0x8C gives 4 from bits 0 to 2, then
// 1 from bits 3 to 5. It refers to the caller's vector, which must outlive it.
class CodeReader {
public:
    explicit CodeReader(const std::vector<uint8_t>& bytes) : bytes_(bytes) {}

    bool read(int width, int& code)
    {
        // A failed read changes neither the code nor the position.
        if (bitPosition_ + static_cast<size_t>(width) > 8 * bytes_.size()) {
            return false;
        }
        code = 0;
        for (int bit = 0; bit < width; ++bit, ++bitPosition_) {
            code |= ((bytes_[bitPosition_ / 8] >> (bitPosition_ % 8)) & 1) << bit;
        }
        return true;
    }

    // A partly read byte counts as used: 9 bits make 2 bytes.
    size_t bytesUsed() const { return (bitPosition_ + 7) / 8; }

private:
    const std::vector<uint8_t>& bytes_;
    size_t bitPosition_ = 0;
};

}  // namespace

LzwDecoded decodeGifImageData(const uint8_t* data, size_t size)
{
    LzwDecoded result;
    if (size == 0) {
        result.error = "no code-size byte";
        return result;
    }
    result.minCodeSize = data[0];
    if (result.minCodeSize < 2 || result.minCodeSize > 8) {
        result.error = "code size " + std::to_string(result.minCodeSize);
        return result;
    }
    std::vector<uint8_t> codes;
    if (!gatherSubBlocks(data, size, 1, codes, result.error)) {
        return result;
    }

    const int clearCode = 1 << result.minCodeSize;
    const int endCode = clearCode + 1;
    // Each entry is a link to a shorter string plus one last index, with -1 ending the chain.
    // firstByte saves walking the chain to its start. The slots of the clear and end codes stay
    // unset, as the loop handles those two before any lookup.
    int prefix[kTableSize];
    uint8_t suffix[kTableSize];
    uint8_t firstByte[kTableSize];
    for (int code = 0; code < clearCode; ++code) {
        prefix[code] = -1;
        suffix[code] = static_cast<uint8_t>(code);
        firstByte[code] = static_cast<uint8_t>(code);
    }
    std::vector<uint8_t> string;
    const auto emit = [&](int code) {
        string.clear();
        // The chain runs from the last index to the first, so the string is collected backwards
        // and appended in reverse.
        for (int at = code; at != -1; at = prefix[at]) {
            string.push_back(suffix[at]);
        }
        result.indices.insert(result.indices.end(), string.rbegin(), string.rend());
    };

    CodeReader reader(codes);
    // One bit wider than the code size, to make room for the two special codes. With size 2, clear
    // is 4, end is 5, and the first free entry is 6.
    int width = result.minCodeSize + 1;
    int nextCode = endCode + 1;
    int previous = -1;
    bool seenClear = false;
    for (;;) {
        int code = 0;
        if (!reader.read(width, code)) {
            result.error = "code stream ends without an end code";
            return result;
        }
        if (code == clearCode) {
            seenClear = true;
            width = result.minCodeSize + 1;
            // Old entries need no wiping, since only those below nextCode can be reached.
            nextCode = endCode + 1;
            previous = -1;
            continue;
        }
        if (!seenClear) {
            result.error = "code stream does not open with a clear code";
            return result;
        }
        if (code == endCode) {
            break;
        }
        // The first code after a clear has no predecessor, so it must be a plain index and adds no
        // entry.
        if (previous == -1) {
            if (code > clearCode) {
                result.error = "code " + std::to_string(code) + " straight after a clear code";
                return result;
            }
            emit(code);
            previous = code;
            continue;
        }
        if (code > nextCode || (code == nextCode && nextCode == kTableSize)) {
            result.error = "code " + std::to_string(code) + " beyond the table's " + std::to_string(nextCode);
            return result;
        }
        // A full table takes no more entries, and decoding goes on with it until a clear code.
        if (nextCode < kTableSize) {
            prefix[nextCode] = previous;
            firstByte[nextCode] = firstByte[previous];
            // A code may name the very entry being built, whose last index then equals its first.
            // With size 2, a 1 followed by code 6 makes entry 6 the string 1 1. That is why the
            // entry is stored before emit.
            suffix[nextCode] = code == nextCode ? firstByte[previous] : firstByte[code];
            ++nextCode;
        }
        emit(code);
        // Codes widen as soon as the next free entry no longer fits: when nextCode reaches 8,
        // width goes from 3 to 4. At 12 bits it stays.
        if (nextCode == (1 << width) && width < kMaxCodeWidth) {
            ++width;
        }
        previous = code;
    }
    // Unused bits in the last byte are accepted, but whole bytes left over are not.
    if (reader.bytesUsed() != codes.size()) {
        result.error = std::to_string(codes.size() - reader.bytesUsed()) + " code bytes after the end code";
        return result;
    }
    result.ok = true;
    return result;
}
