#pragma once

// The AVX2 vector type and operations that the vector kernel templates
// are written over. Include only from sources built with -mavx2; internal
// linkage keeps each source's copy its own.

#include <immintrin.h>

#include <cstdint>

namespace {

// For each mask of 8 lanes, the lanes it sets in order, then zeros.
struct Avx2CompressLanes {
    uint8_t lanes[256][8];
    constexpr Avx2CompressLanes() : lanes() {
        for (int32_t mask = 0; mask < 256; ++mask) {
            int32_t taken = 0;
            for (int32_t lane = 0; lane < 8; ++lane) {
                if (mask >> lane & 1) lanes[mask][taken++] = static_cast<uint8_t>(lane);
            }
        }
    }
};
constexpr Avx2CompressLanes kAvx2CompressLanes;

struct Avx2 {
    using Vec32 = __m256i;
    using Vec16 = __m256i;
    static constexpr int32_t lanes32 = 8;
    static constexpr int32_t lanes16 = 16;

    static Vec32 load(const int32_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
    static Vec32 loadUnaligned(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static void store(int32_t* p, Vec32 v) { _mm256_store_si256(reinterpret_cast<__m256i*>(p), v); }
    static Vec32 splat32(int32_t value) { return _mm256_set1_epi32(value); }
    static Vec32 lanePositions32() { return _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7); }
    static Vec32 add32(Vec32 a, Vec32 b) { return _mm256_add_epi32(a, b); }
    static Vec32 sub32(Vec32 a, Vec32 b) { return _mm256_sub_epi32(a, b); }
    static Vec32 mul32(Vec32 a, Vec32 b) { return _mm256_mullo_epi32(a, b); }
    static Vec32 abs32(Vec32 a) { return _mm256_abs_epi32(a); }
    static Vec32 min32(Vec32 a, Vec32 b) { return _mm256_min_epi32(a, b); }
    static Vec32 or32(Vec32 a, Vec32 b) { return _mm256_or_si256(a, b); }
    static Vec32 and32(Vec32 a, Vec32 b) { return _mm256_and_si256(a, b); }
    static Vec32 greater32(Vec32 a, Vec32 b) { return _mm256_cmpgt_epi32(a, b); }
    static Vec32 equal32(Vec32 a, Vec32 b) { return _mm256_cmpeq_epi32(a, b); }
    static void storeUnaligned(uint32_t* p, Vec32 v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
    // The 8 RGB triples at p (24 bytes) as r << 16 | g << 8 | b, a lane each.
    static Vec32 loadColours(const uint8_t* p) {
        const __m256i bytes =
            _mm256_inserti128_si256(_mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))),
                                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 8)), 1);
        return _mm256_shuffle_epi8(bytes, _mm256_setr_epi8(2, 1, 0, -1, 5, 4, 3, -1, 8, 7, 6, -1, 11, 10, 9, -1, 6, 5,
                                                           4, -1, 9, 8, 7, -1, 12, 11, 10, -1, 15, 14, 13, -1));
    }
    // table[offset] for each lane's offset, one load at a time: quicker
    // than the gather instruction on some CPUs that have it.
    static Vec32 gather32(const uint32_t* table, Vec32 offsets) {
        alignas(32) uint32_t at[8];
        _mm256_store_si256(reinterpret_cast<__m256i*>(at), offsets);
        return _mm256_setr_epi32(static_cast<int32_t>(table[at[0]]), static_cast<int32_t>(table[at[1]]),
                                 static_cast<int32_t>(table[at[2]]), static_cast<int32_t>(table[at[3]]),
                                 static_cast<int32_t>(table[at[4]]), static_cast<int32_t>(table[at[5]]),
                                 static_cast<int32_t>(table[at[6]]), static_cast<int32_t>(table[at[7]]));
    }
    // The low byte of each lane to p[0..7].
    static void storeLowBytes32(uint8_t* p, Vec32 v) {
        const __m256i lowBytes =
            _mm256_shuffle_epi8(v, _mm256_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, 0, 4,
                                                    8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(p), _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(
                                                            lowBytes, _mm256_setr_epi32(0, 4, 0, 0, 0, 0, 0, 0))));
    }
    // The lanes that `mask` sets (a bit a lane), in order, first.
    static Vec32 compress32(Vec32 v, uint32_t mask) {
        const __m128i lanes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(kAvx2CompressLanes.lanes[mask]));
        return _mm256_permutevar8x32_epi32(v, _mm256_cvtepu8_epi32(lanes));
    }
    // A bit a 32-bit lane, from its sign bit.
    static uint32_t laneMask32(Vec32 a) { return static_cast<uint32_t>(_mm256_movemask_ps(_mm256_castsi256_ps(a))); }
    // Adjacent pairs of 16-bit lanes multiplied and summed into 32-bit lanes.
    static Vec32 multiplyAdd16(Vec16 a, Vec16 b) { return _mm256_madd_epi16(a, b); }
    static Vec16 max16(Vec16 a, Vec16 b) { return _mm256_max_epi16(a, b); }
    template <int n>
    static Vec32 shiftLeft32(Vec32 a) {
        return _mm256_slli_epi32(a, n);
    }
    template <int n>
    static Vec32 shiftRight32(Vec32 a) {
        return _mm256_srai_epi32(a, n);
    }
    template <int n>
    static Vec32 shiftRightLogical32(Vec32 a) {
        return _mm256_srli_epi32(a, n);
    }
    static int32_t minimum32(Vec32 a) {
        __m128i m = _mm_min_epi32(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
        m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
        m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
        return _mm_cvtsi128_si32(m);
    }

    using Vec8 = __m256i;
    static constexpr int32_t lanes8 = 32;
    static Vec8 loadUnaligned8(const uint8_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static Vec8 splat8(int32_t value) { return _mm256_set1_epi8(static_cast<char>(value)); }
    static Vec8 absDiff8(Vec8 a, Vec8 b) { return _mm256_or_si256(_mm256_subs_epu8(a, b), _mm256_subs_epu8(b, a)); }
    static Vec8 subSaturated8(Vec8 a, Vec8 b) { return _mm256_subs_epu8(a, b); }
    static Vec8 addSaturated8(Vec8 a, Vec8 b) { return _mm256_adds_epu8(a, b); }
    static Vec8 or8(Vec8 a, Vec8 b) { return _mm256_or_si256(a, b); }
    // 16-bit lanes, each a byte of `high` over the same lane's byte of
    // `low`: the low lanes of each 128-bit half, or the high ones.
    static Vec16 interleaveLow8(Vec8 low, Vec8 high) { return _mm256_unpacklo_epi8(low, high); }
    static Vec16 interleaveHigh8(Vec8 low, Vec8 high) { return _mm256_unpackhi_epi8(low, high); }
    static Vec16 minUnsigned16(Vec16 a, Vec16 b) { return _mm256_min_epu16(a, b); }
    static Vec16 load16(const int16_t* p) { return _mm256_load_si256(reinterpret_cast<const __m256i*>(p)); }
    static Vec16 lanePositions16() { return _mm256_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15); }
    static constexpr int laneShift16 = 4;
    template <int n>
    static Vec16 shiftLeft16(Vec16 a) {
        return _mm256_slli_epi16(a, n);
    }
    static Vec16 greater16(Vec16 a, Vec16 b) { return _mm256_cmpgt_epi16(a, b); }
    static Vec16 select16(Vec16 mask, Vec16 ifSet, Vec16 ifClear) { return _mm256_blendv_epi8(ifClear, ifSet, mask); }
    // Both halves in lane order (the pack works per 128-bit half); the
    // values fit 16 bits.
    static Vec16 pack16(Vec32 low, Vec32 high) {
        return _mm256_permute4x64_epi64(_mm256_packs_epi32(low, high), _MM_SHUFFLE(3, 1, 2, 0));
    }
    static int32_t minimumSigned16(Vec16 a) {
        const __m256i flip = _mm256_set1_epi16(static_cast<int16_t>(0x8000));
        return static_cast<int16_t>(minimum16(_mm256_xor_si256(a, flip)) ^ 0x8000);
    }
    static Vec32 loadWidened(const int16_t* p) {
        return _mm256_cvtepi16_epi32(_mm_load_si128(reinterpret_cast<const __m128i*>(p)));
    }
    static void storeNarrowed(int16_t* p, Vec32 v) {
        _mm_store_si128(reinterpret_cast<__m128i*>(p),
                        _mm_packs_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1)));
    }
    static Vec16 loadUnaligned16(const int16_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
    static Vec16 splat16(int32_t value) { return _mm256_set1_epi16(static_cast<int16_t>(value)); }
    static Vec16 add16(Vec16 a, Vec16 b) { return _mm256_add_epi16(a, b); }
    static Vec16 sub16(Vec16 a, Vec16 b) { return _mm256_sub_epi16(a, b); }
    static Vec16 abs16(Vec16 a) { return _mm256_abs_epi16(a); }
    static Vec16 min16(Vec16 a, Vec16 b) { return _mm256_min_epi16(a, b); }
    static Vec16 equal16(Vec16 a, Vec16 b) { return _mm256_cmpeq_epi16(a, b); }
    static uint32_t laneMask16(Vec16 a) { return static_cast<uint32_t>(_mm256_movemask_epi8(a)); }
    // Lanes hold distances, never negative.
    static int32_t minimum16(Vec16 a) {
        const __m128i m = _mm_min_epu16(_mm256_castsi256_si128(a), _mm256_extracti128_si256(a, 1));
        return _mm_cvtsi128_si32(_mm_minpos_epu16(m)) & 0xFFFF;
    }
};

}  // namespace
