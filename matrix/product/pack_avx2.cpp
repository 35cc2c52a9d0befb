// A sliver of a packed with AVX2: four rows by four columns at a time,
// turned in registers.
#include "pack.h"

#if defined(MATRIX_HAVE_AVX2)
#include <immintrin.h>

__attribute__((target("avx2"))) size_t packSliverOfAAvx2(const double *const *rows, size_t sliver, size_t depth,
                                                         double *out) {
    size_t k = 0;
    // A depth of 10 packs columns 0 to 7 and returns 8.
    for (; k + 4 <= depth; k += 4)
        for (size_t i = 0; i < sliver; i += 4) {
            const __m256d r0 = _mm256_loadu_pd(rows[i] + k), r1 = _mm256_loadu_pd(rows[i + 1] + k);
            const __m256d r2 = _mm256_loadu_pd(rows[i + 2] + k), r3 = _mm256_loadu_pd(rows[i + 3] + k);
            // Unpacking works within 128-bit lanes: t0 gets columns k and k + 2 of rows i and i +
            // 1, t1 columns k + 1 and k + 3.
            const __m256d t0 = _mm256_unpacklo_pd(r0, r1), t1 = _mm256_unpackhi_pd(r0, r1);
            const __m256d t2 = _mm256_unpacklo_pd(r2, r3), t3 = _mm256_unpackhi_pd(r2, r3);
            double *to = out + k * sliver + i;
            // 0x20 joins the low lanes (columns k, k + 1), 0x31 the high ones (k + 2, k + 3). Each
            // column's store lies sliver values after the last.
            _mm256_storeu_pd(to, _mm256_permute2f128_pd(t0, t2, 0x20));
            _mm256_storeu_pd(to + sliver, _mm256_permute2f128_pd(t1, t3, 0x20));
            _mm256_storeu_pd(to + 2 * sliver, _mm256_permute2f128_pd(t0, t2, 0x31));
            _mm256_storeu_pd(to + 3 * sliver, _mm256_permute2f128_pd(t1, t3, 0x31));
        }
    return k;
}

#endif
