/*
 * Decoding takes two passes: the payloads of the sub-blocks are first joined into one buffer, then
 * that buffer is read as a single bit stream, so a code may cross a sub-block border. The string
 * overload only applies an offset and hands over to the pointer overload. On failure, ok stays
 * false, error gives the reason, and what was gathered so far is still returned.
 */
#pragma once

// An independent reader of GIF image data (minimum code size, data
// sub-blocks, terminator) with its own LZW decoder, which records every code
// with the width it was read at, so that tests can check where clear codes
// and width changes stand.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct LzwCode {
    int code = 0;
    int width = 0;
};

struct DecodedImageData {
    bool ok = false;
    std::string error;
    int minCodeSize = 0;
    size_t length = 0;  // bytes from the code size byte to the terminator, both included
    std::vector<int> subBlockLengths;
    std::vector<LzwCode> codes;  // every code read, clear and end codes included
    std::vector<uint8_t> indices;
    bool paddingIsZero = false;    // the bits after the end code are all zero
    size_t bytesAfterEndCode = 0;  // data bytes that follow the byte holding the end code
};

inline DecodedImageData decodeImageData(const uint8_t* bytes, size_t size) {
    DecodedImageData result;
    auto fail = [&result](const std::string& why) {
        result.error = why;
        return result;
    };
    if (size < 1) return fail("no code size byte");
    result.minCodeSize = bytes[0];
    // The upper limit keeps the first code width within 12 bits and the clear and end codes inside
    // the 4096-entry tables.
    if (result.minCodeSize < 2 || result.minCodeSize > 11) return fail("bad code size");

    std::vector<uint8_t> data;
    size_t at = 1;
    for (;;) {
        if (at >= size) return fail("missing block terminator");
        const int length = bytes[at++];
        if (length == 0) break;
        if (at + static_cast<size_t>(length) > size) return fail("sub-block runs past the end");
        result.subBlockLengths.push_back(length);
        data.insert(data.end(), bytes + at, bytes + at + length);
        at += static_cast<size_t>(length);
    }
    result.length = at;

    const int clearCode = 1 << result.minCodeSize;
    const int endCode = clearCode + 1;
    // A prefix of -1 marks a single-pixel code and ends the walk in emit().
    std::vector<int> prefix(4096, -1);
    std::vector<uint8_t> suffix(4096, 0);
    std::vector<uint8_t> first(4096, 0);
    for (int c = 0; c < clearCode; ++c) {
        suffix[static_cast<size_t>(c)] = static_cast<uint8_t>(c);
        first[static_cast<size_t>(c)] = static_cast<uint8_t>(c);
    }
    auto emit = [&](int code) {
        const size_t start = result.indices.size();
        for (int c = code; c >= 0; c = prefix[static_cast<size_t>(c)]) {
            result.indices.push_back(suffix[static_cast<size_t>(c)]);
        }
        std::reverse(result.indices.begin() + static_cast<std::ptrdiff_t>(start), result.indices.end());
    };

    int width = result.minCodeSize + 1;
    int nextCode = endCode + 1;
    int previous = -1;
    size_t bitPos = 0;
    const size_t totalBits = data.size() * 8;
    for (;;) {
        if (bitPos + static_cast<size_t>(width) > totalBits) return fail("code stream ends without end code");
        int code = 0;
        for (int b = 0; b < width; ++b, ++bitPos) {
            // Bits fill a code from the lowest up: with width 3, the byte 0x44 gives 4, then 0.
            code |= ((data[bitPos / 8] >> (bitPos % 8)) & 1) << b;
        }
        result.codes.push_back({code, width});
        if (code == clearCode) {
            width = result.minCodeSize + 1;
            nextCode = endCode + 1;
            previous = -1;
            continue;
        }
        if (code == endCode) break;
        // The first code after a clear has no predecessor, so it adds no table entry.
        if (previous < 0) {
            if (code >= clearCode) return fail("first code after a clear is not a pixel");
            emit(code);
            previous = code;
            continue;
        }
        uint8_t firstOfNew;
        if (code < nextCode) {
            firstOfNew = first[static_cast<size_t>(code)];
        } else if (code == nextCode) {
            // The code names the entry about to be added: the previous string plus its own first
            // pixel. With code size 2, the codes 4, 1, 6 give the pixels 1, 1, 1.
            firstOfNew = first[static_cast<size_t>(previous)];
        } else {
            return fail("code " + std::to_string(code) + " not yet defined");
        }
        if (nextCode < 4096) {
            prefix[static_cast<size_t>(nextCode)] = previous;
            suffix[static_cast<size_t>(nextCode)] = firstOfNew;
            first[static_cast<size_t>(nextCode)] = first[static_cast<size_t>(previous)];
            ++nextCode;
            // With code size 2, adding entry 7 makes nextCode 8, so the next code is read with 4
            // bits.
            if (nextCode == (1 << width) && width < 12) ++width;
        }
        // This must follow the table update, as code may be the entry just added.
        emit(code);
        previous = code;
    }
    // On a byte boundary nothing is left to check, and data[bitPos / 8] could lie past the end.
    result.paddingIsZero = bitPos % 8 == 0 || (data[bitPos / 8] >> (bitPos % 8)) == 0;
    result.bytesAfterEndCode = data.size() - (bitPos + 7) / 8;
    result.ok = true;
    return result;
}

inline DecodedImageData decodeImageData(const std::string& bytes, size_t offset = 0) {
    if (offset > bytes.size()) offset = bytes.size();
    return decodeImageData(reinterpret_cast<const uint8_t*>(bytes.data()) + offset, bytes.size() - offset);
}
