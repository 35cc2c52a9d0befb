// a's slivers packed with x86's vectors, turned in registers: SSE2's two rows
// by two columns, AVX2's four by four.
#include "pack.h"

#if defined(__SSE2__)
#include <emmintrin.h>

namespace {

// Columns [k, depth) of the sliver, two at a time; returns the first left.
size_t packPairs(const double *const *rows, size_t sliver, size_t k, size_t depth, double *out) {
    // Rows are read as i and i + 1, so sliver has to be even. Column k goes to out + k * sliver
    // whatever k the loop starts from, so a caller that has packed the first columns itself passes
    // the same out.
    for (; k + 2 <= depth; k += 2)
        for (size_t i = 0; i < sliver; i += 2) {
            const __m128d upper = _mm_loadu_pd(rows[i] + k), lower = _mm_loadu_pd(rows[i + 1] + k);
            _mm_storeu_pd(out + k * sliver + i, _mm_unpacklo_pd(upper, lower));
            _mm_storeu_pd(out + (k + 1) * sliver + i, _mm_unpackhi_pd(upper, lower));
        }
    return k;
}

} // namespace

size_t packSliverOfASse2(const double *const *rows, size_t sliver, size_t depth, double *out) {
    return packPairs(rows, sliver, 0, depth, out);
}
#endif

#if defined(MATRIX_HAVE_AVX2)
#include <immintrin.h>

// The attribute enables AVX2 for this function alone, so it may run only on a CPU that has it.
// Rows are read in fours: sliver has to be a multiple of four.
__attribute__((target("avx2"))) size_t packSliverOfAAvx2(const double *const *rows, size_t sliver, size_t depth,
                                                         double *out) {
    size_t k = 0;
    for (; k + 4 <= depth; k += 4)
        for (size_t i = 0; i < sliver; i += 4) {
            const __m256d r0 = _mm256_loadu_pd(rows[i] + k), r1 = _mm256_loadu_pd(rows[i + 1] + k);
            const __m256d r2 = _mm256_loadu_pd(rows[i + 2] + k), r3 = _mm256_loadu_pd(rows[i + 3] + k);
            // Unpacking works within 128-bit halves: t0 holds r0[0], r1[0], r0[2], r1[2]. Hence
            // 0x20 below joins the low halves into column k, and 0x31 the high ones into column k
            // + 2.
            const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
            const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
            double *to = out + k * sliver + i;
            _mm256_storeu_pd(to, _mm256_permute2f128_pd(t0, t2, 0x20));
            _mm256_storeu_pd(to + sliver, _mm256_permute2f128_pd(t1, t3, 0x20));
            _mm256_storeu_pd(to + 2 * sliver, _mm256_permute2f128_pd(t0, t2, 0x31));
            _mm256_storeu_pd(to + 3 * sliver, _mm256_permute2f128_pd(t1, t3, 0x31));
        }
    // With depth 7 the loop stops at k = 4, this packs columns 4 and 5, and 6 is returned.
    return packPairs(rows, sliver, k, depth, out);
}

#endif
