#pragma once

// The SSE4.1 vector type and operations that the vector kernel templates
// are written over. Include only from sources built with -msse4.1; internal
// linkage keeps each source's copy its own.

#include <immintrin.h>

#include <cstdint>

namespace {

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
    static Vec8 addSaturated8(Vec8 a, Vec8 b) { return _mm_adds_epu8(a, b); }
    static Vec8 or8(Vec8 a, Vec8 b) { return _mm_or_si128(a, b); }
    static Vec8 min8(Vec8 a, Vec8 b) { return _mm_min_epu8(a, b); }
    static Vec8 equal8(Vec8 a, Vec8 b) { return _mm_cmpeq_epi8(a, b); }
    static uint32_t laneMask8(Vec8 a) { return static_cast<uint32_t>(_mm_movemask_epi8(a)); }
    static int32_t minimum8(Vec8 a) {
        const __m128i m = _mm_min_epu8(a, _mm_srli_si128(a, 8));
        return _mm_cvtsi128_si32(_mm_minpos_epu16(_mm_cvtepu8_epi16(m))) & 0xFFFF;
    }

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
