#pragma once

// The SSE4.1 vector type and operations that the vector kernel templates
// are written over. Include only from sources built with -msse4.1; internal
// linkage keeps each source's copy its own.

#include <immintrin.h>

#include <cstdint>
#include <cstring>

namespace {

// For each mask of 4 lanes, the byte shuffle that puts the lanes it sets
// first, in order.
struct Sse41CompressBytes {
    uint8_t bytes[16][16];
    constexpr Sse41CompressBytes() : bytes() {
        for (int32_t mask = 0; mask < 16; ++mask) {
            int32_t taken = 0;
            for (int32_t lane = 0; lane < 4; ++lane) {
                if (!(mask >> lane & 1)) continue;
                for (int32_t b = 0; b < 4; ++b) bytes[mask][4 * taken + b] = static_cast<uint8_t>(4 * lane + b);
                ++taken;
            }
        }
    }
};
constexpr Sse41CompressBytes kSse41CompressBytes;

struct Sse41 {
    using Vec32 = __m128i;
    using Vec16 = __m128i;
    static constexpr int32_t lanes32 = 4;
    static constexpr int32_t lanes16 = 8;

    static Vec32 load(const int32_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
    static Vec32 loadUnaligned(const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static void store(int32_t* p, Vec32 v) { _mm_store_si128(reinterpret_cast<__m128i*>(p), v); }
    static Vec32 splat32(int32_t value) { return _mm_set1_epi32(value); }
    static Vec32 lanePositions32() { return _mm_setr_epi32(0, 1, 2, 3); }
    static Vec32 add32(Vec32 a, Vec32 b) { return _mm_add_epi32(a, b); }
    static Vec32 sub32(Vec32 a, Vec32 b) { return _mm_sub_epi32(a, b); }
    static Vec32 mul32(Vec32 a, Vec32 b) { return _mm_mullo_epi32(a, b); }
    static Vec32 abs32(Vec32 a) { return _mm_abs_epi32(a); }
    static Vec32 min32(Vec32 a, Vec32 b) { return _mm_min_epi32(a, b); }
    static Vec32 or32(Vec32 a, Vec32 b) { return _mm_or_si128(a, b); }
    static Vec32 and32(Vec32 a, Vec32 b) { return _mm_and_si128(a, b); }
    static Vec32 greater32(Vec32 a, Vec32 b) { return _mm_cmpgt_epi32(a, b); }
    static Vec32 equal32(Vec32 a, Vec32 b) { return _mm_cmpeq_epi32(a, b); }
    static void storeUnaligned(uint32_t* p, Vec32 v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }
    // The 4 RGB triples at p (12 bytes) as r << 16 | g << 8 | b, a lane each.
    static Vec32 loadColours(const uint8_t* p) {
        int32_t last;
        std::memcpy(&last, p + 8, sizeof last);
        const __m128i bytes = _mm_insert_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)), last, 2);
        return _mm_shuffle_epi8(bytes, _mm_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1));
    }
    // table[offset] for each lane's offset.
    static Vec32 gather32(const uint32_t* table, Vec32 offsets) {
        alignas(16) uint32_t at[4];
        _mm_store_si128(reinterpret_cast<__m128i*>(at), offsets);
        return _mm_setr_epi32(static_cast<int32_t>(table[at[0]]), static_cast<int32_t>(table[at[1]]),
                              static_cast<int32_t>(table[at[2]]), static_cast<int32_t>(table[at[3]]));
    }
    // The low byte of each lane to p[0..3].
    static void storeLowBytes32(uint8_t* p, Vec32 v) {
        const int32_t lowBytes = _mm_cvtsi128_si32(
            _mm_shuffle_epi8(v, _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)));
        std::memcpy(p, &lowBytes, sizeof lowBytes);
    }
    // The lanes that `mask` sets (a bit a lane), in order, first.
    static Vec32 compress32(Vec32 v, uint32_t mask) {
        return _mm_shuffle_epi8(v, _mm_loadu_si128(reinterpret_cast<const __m128i*>(kSse41CompressBytes.bytes[mask])));
    }
    // A bit a 32-bit lane, from its sign bit.
    static uint32_t laneMask32(Vec32 a) { return static_cast<uint32_t>(_mm_movemask_ps(_mm_castsi128_ps(a))); }
    // Adjacent pairs of 16-bit lanes multiplied and summed into 32-bit lanes.
    static Vec32 multiplyAdd16(Vec16 a, Vec16 b) { return _mm_madd_epi16(a, b); }
    static Vec16 max16(Vec16 a, Vec16 b) { return _mm_max_epi16(a, b); }
    template <int n>
    static Vec32 shiftLeft32(Vec32 a) {
        return _mm_slli_epi32(a, n);
    }
    template <int n>
    static Vec32 shiftRight32(Vec32 a) {
        return _mm_srai_epi32(a, n);
    }
    template <int n>
    static Vec32 shiftRightLogical32(Vec32 a) {
        return _mm_srli_epi32(a, n);
    }
    static int32_t minimum32(Vec32 a) {
        a = _mm_min_epi32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(1, 0, 3, 2)));
        a = _mm_min_epi32(a, _mm_shuffle_epi32(a, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_cvtsi128_si32(a);
    }

    using Vec8 = __m128i;
    static constexpr int32_t lanes8 = 16;
    static Vec8 loadUnaligned8(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static Vec8 splat8(int32_t value) { return _mm_set1_epi8(static_cast<char>(value)); }
    static Vec8 absDiff8(Vec8 a, Vec8 b) { return _mm_or_si128(_mm_subs_epu8(a, b), _mm_subs_epu8(b, a)); }
    static Vec8 subSaturated8(Vec8 a, Vec8 b) { return _mm_subs_epu8(a, b); }
    static Vec8 addSaturated8(Vec8 a, Vec8 b) { return _mm_adds_epu8(a, b); }
    static Vec8 or8(Vec8 a, Vec8 b) { return _mm_or_si128(a, b); }
    // 16-bit lanes, each a byte of `high` over the same lane's byte of
    // `low`: the low lanes, or the high ones.
    static Vec16 interleaveLow8(Vec8 low, Vec8 high) { return _mm_unpacklo_epi8(low, high); }
    static Vec16 interleaveHigh8(Vec8 low, Vec8 high) { return _mm_unpackhi_epi8(low, high); }
    static Vec16 minUnsigned16(Vec16 a, Vec16 b) { return _mm_min_epu16(a, b); }
    static Vec16 load16(const int16_t* p) { return _mm_load_si128(reinterpret_cast<const __m128i*>(p)); }
    static Vec16 lanePositions16() { return _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7); }
    static constexpr int laneShift16 = 3;
    template <int n>
    static Vec16 shiftLeft16(Vec16 a) {
        return _mm_slli_epi16(a, n);
    }
    static Vec16 greater16(Vec16 a, Vec16 b) { return _mm_cmpgt_epi16(a, b); }
    static Vec16 select16(Vec16 mask, Vec16 ifSet, Vec16 ifClear) { return _mm_blendv_epi8(ifClear, ifSet, mask); }
    // Both halves in lane order; the values fit 16 bits.
    static Vec16 pack16(Vec32 low, Vec32 high) { return _mm_packs_epi32(low, high); }
    static int32_t minimumSigned16(Vec16 a) {
        const __m128i flip = _mm_set1_epi16(static_cast<int16_t>(0x8000));
        return static_cast<int16_t>(_mm_cvtsi128_si32(_mm_minpos_epu16(_mm_xor_si128(a, flip))) ^ 0x8000);
    }
    static Vec32 loadWidened(const int16_t* p) {
        return _mm_cvtepi16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)));
    }
    static void storeNarrowed(int16_t* p, Vec32 v) {
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm_packs_epi32(v, v));
    }
    static Vec16 loadUnaligned16(const int16_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
    static Vec16 splat16(int32_t value) { return _mm_set1_epi16(static_cast<int16_t>(value)); }
    static Vec16 add16(Vec16 a, Vec16 b) { return _mm_add_epi16(a, b); }
    static Vec16 sub16(Vec16 a, Vec16 b) { return _mm_sub_epi16(a, b); }
    static Vec16 abs16(Vec16 a) { return _mm_abs_epi16(a); }
    static Vec16 min16(Vec16 a, Vec16 b) { return _mm_min_epi16(a, b); }
    static Vec16 equal16(Vec16 a, Vec16 b) { return _mm_cmpeq_epi16(a, b); }
    static uint32_t laneMask16(Vec16 a) { return static_cast<uint32_t>(_mm_movemask_epi8(a)); }
    // Lanes hold distances, never negative.
    static int32_t minimum16(Vec16 a) { return _mm_cvtsi128_si32(_mm_minpos_epu16(a)) & 0xFFFF; }
};

}  // namespace
