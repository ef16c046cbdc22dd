// Built with -msse4.1; called only where the CPU has SSE4.1, which does not
// promise popcnt.

#include "quantizer/kernels/Sse41Ops.h"
#include "quantizer/kernels/RefineVectorKernels.h"

namespace {

// Each nibble's bits counted by a table lookup (pshufb), then the byte
// counts summed (psadbw): fewer steps than portableBitCount.
uint32_t nibbleTableBitCount(uint64_t bits) {
    const __m128i table = _mm_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4);
    const __m128i lowNibbles = _mm_set1_epi8(0x0F);
    const __m128i word = _mm_set_epi64x(0, static_cast<int64_t>(bits));
    const __m128i low = _mm_and_si128(word, lowNibbles);
    const __m128i high = _mm_and_si128(_mm_srli_epi16(word, 4), lowNibbles);
    const __m128i counts = _mm_add_epi8(_mm_shuffle_epi8(table, low), _mm_shuffle_epi8(table, high));
    return static_cast<uint32_t>(_mm_cvtsi128_si32(_mm_sad_epu8(counts, _mm_setzero_si128())));
}

}  // namespace

const RefineKernels& sse41RefineKernels() { return refineVectorKernels<Sse41, nibbleTableBitCount>("sse4.1"); }
