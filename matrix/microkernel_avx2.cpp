// The AVX2 micro-kernel: a 6 x 8 tile in twelve registers of four doubles.
// Multiply and add stay separate instructions (vmulpd, vaddpd): on Zen 3 the
// two multiply and two add pipes give the same 16 flops per cycle as fused
// multiply-adds would, and the rounding stays that of the plain loop. FMA is
// never enabled for this unit.
#include "microkernel.h"

#if defined(MATRIX_HAVE_AVX2_KERNEL)
#include <immintrin.h>

#include "multiply.h"

static_assert(kernelRows == 6 && kernelCols == 8, "the AVX2 kernel is written for a 6 x 8 tile");

// The twelve sums are named variables, not an array, so that the compiler
// keeps every one of them in a register through the loop.
__attribute__((target("avx2"))) void microKernelAvx2(size_t depth, const double *a, const double *b,
                                                     double *const *c, bool accumulate) {
    __m256d c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
    if (accumulate) {
        c00 = _mm256_loadu_pd(c[0]), c01 = _mm256_loadu_pd(c[0] + 4);
        c10 = _mm256_loadu_pd(c[1]), c11 = _mm256_loadu_pd(c[1] + 4);
        c20 = _mm256_loadu_pd(c[2]), c21 = _mm256_loadu_pd(c[2] + 4);
        c30 = _mm256_loadu_pd(c[3]), c31 = _mm256_loadu_pd(c[3] + 4);
        c40 = _mm256_loadu_pd(c[4]), c41 = _mm256_loadu_pd(c[4] + 4);
        c50 = _mm256_loadu_pd(c[5]), c51 = _mm256_loadu_pd(c[5] + 4);
    } else {
        c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_pd();
    }
    for (size_t k = 0; k < depth; ++k, a += 6, b += 8) {
        const __m256d b0 = _mm256_load_pd(b);
        const __m256d b1 = _mm256_load_pd(b + 4);
        __m256d ai;
        ai = _mm256_broadcast_sd(a + 0);
        c00 = _mm256_add_pd(c00, _mm256_mul_pd(ai, b0));
        c01 = _mm256_add_pd(c01, _mm256_mul_pd(ai, b1));
        ai = _mm256_broadcast_sd(a + 1);
        c10 = _mm256_add_pd(c10, _mm256_mul_pd(ai, b0));
        c11 = _mm256_add_pd(c11, _mm256_mul_pd(ai, b1));
        ai = _mm256_broadcast_sd(a + 2);
        c20 = _mm256_add_pd(c20, _mm256_mul_pd(ai, b0));
        c21 = _mm256_add_pd(c21, _mm256_mul_pd(ai, b1));
        ai = _mm256_broadcast_sd(a + 3);
        c30 = _mm256_add_pd(c30, _mm256_mul_pd(ai, b0));
        c31 = _mm256_add_pd(c31, _mm256_mul_pd(ai, b1));
        ai = _mm256_broadcast_sd(a + 4);
        c40 = _mm256_add_pd(c40, _mm256_mul_pd(ai, b0));
        c41 = _mm256_add_pd(c41, _mm256_mul_pd(ai, b1));
        ai = _mm256_broadcast_sd(a + 5);
        c50 = _mm256_add_pd(c50, _mm256_mul_pd(ai, b0));
        c51 = _mm256_add_pd(c51, _mm256_mul_pd(ai, b1));
    }
    _mm256_storeu_pd(c[0], c00), _mm256_storeu_pd(c[0] + 4, c01);
    _mm256_storeu_pd(c[1], c10), _mm256_storeu_pd(c[1] + 4, c11);
    _mm256_storeu_pd(c[2], c20), _mm256_storeu_pd(c[2] + 4, c21);
    _mm256_storeu_pd(c[3], c30), _mm256_storeu_pd(c[3] + 4, c31);
    _mm256_storeu_pd(c[4], c40), _mm256_storeu_pd(c[4] + 4, c41);
    _mm256_storeu_pd(c[5], c50), _mm256_storeu_pd(c[5] + 4, c51);
}

#endif
