// The AVX2 micro-kernel: a 6 x 8 tile in twelve registers of four doubles.
// Multiply and add stay separate instructions (vmulpd, vaddpd): on Zen 3 the
// two multiply and two add pipes give the same 16 flops per cycle as fused
// multiply-adds would, and the rounding stays that of the plain loop. FMA is
// never enabled for this unit.
#include "microkernel.h"

#if defined(MATRIX_HAVE_AVX2_KERNEL)
#include <immintrin.h>

static_assert(kernelRows == 6 && kernelCols == 8, "the AVX2 kernel is written for a 6 x 8 tile");

// The twelve sums are named variables, not an array, so that the compiler
// keeps every one of them in a register through the loop.
__attribute__((target("avx2"))) static inline void tileAvx2(size_t depth, const double *a, const double *b,
                                                             double *c, size_t ldc, bool accumulate) {
    __m256d c00, c01, c10, c11, c20, c21, c30, c31, c40, c41, c50, c51;
    double *c0 = c, *c1 = c + ldc, *c2 = c + 2 * ldc, *c3 = c + 3 * ldc, *c4 = c + 4 * ldc, *c5 = c + 5 * ldc;
    if (accumulate) {
        c00 = _mm256_loadu_pd(c0), c01 = _mm256_loadu_pd(c0 + 4);
        c10 = _mm256_loadu_pd(c1), c11 = _mm256_loadu_pd(c1 + 4);
        c20 = _mm256_loadu_pd(c2), c21 = _mm256_loadu_pd(c2 + 4);
        c30 = _mm256_loadu_pd(c3), c31 = _mm256_loadu_pd(c3 + 4);
        c40 = _mm256_loadu_pd(c4), c41 = _mm256_loadu_pd(c4 + 4);
        c50 = _mm256_loadu_pd(c5), c51 = _mm256_loadu_pd(c5 + 4);
    } else {
        c00 = c01 = c10 = c11 = c20 = c21 = c30 = c31 = c40 = c41 = c50 = c51 = _mm256_setzero_pd();
    }
    // The loop is written in assembly because the compilers, given several
    // steps of k per turn, hoist the loads and spill sums to the stack. Four
    // steps per turn keep the loop's own instructions out of the way: a step
    // is 32 instructions, the core starts at most six per cycle, and its four
    // pipes need six cycles for the step's 24 multiplies and adds; the last
    // depth % 4 steps go one per turn, through the same step. The sums
    // stay in ymm0-ymm11, b's two vectors go to ymm12 and ymm13, a's
    // broadcast to ymm14, and the products to ymm15 and ymm14.
#define ROW(offset, sum0, sum1)                                                                    \
    "vbroadcastsd " #offset "(%[a]), %%ymm14\n\t"                                                  \
    "vmulpd %%ymm12, %%ymm14, %%ymm15\n\t"                                                         \
    "vaddpd %%ymm15, %[" #sum0 "], %[" #sum0 "]\n\t"                                                \
    "vmulpd %%ymm13, %%ymm14, %%ymm14\n\t"                                                         \
    "vaddpd %%ymm14, %[" #sum1 "], %[" #sum1 "]\n\t"
#define STEP(a0, a1, a2, a3, a4, a5, b0, b1)                                                       \
    "vmovapd " #b0 "(%[b]), %%ymm12\n\t"                                                           \
    "vmovapd " #b1 "(%[b]), %%ymm13\n\t"                                                           \
    ROW(a0, c00, c01) ROW(a1, c10, c11) ROW(a2, c20, c21) ROW(a3, c30, c31) ROW(a4, c40, c41)       \
    ROW(a5, c50, c51)
#define SUMS_AND_POINTERS(count)                                                                   \
    [a] "+r"(a), [b] "+r"(b), [turns] "+r"(count), [c00] "+x"(c00), [c01] "+x"(c01), [c10] "+x"(c10), \
        [c11] "+x"(c11), [c20] "+x"(c20), [c21] "+x"(c21), [c30] "+x"(c30), [c31] "+x"(c31),          \
        [c40] "+x"(c40), [c41] "+x"(c41), [c50] "+x"(c50), [c51] "+x"(c51)
#define SCRATCH "xmm12", "xmm13", "xmm14", "xmm15", "memory", "cc"
    if (size_t turns = depth / 4) {
        asm volatile("1:\n\t"
                     STEP(0, 8, 16, 24, 32, 40, 0, 32)
                     STEP(48, 56, 64, 72, 80, 88, 64, 96)
                     STEP(96, 104, 112, 120, 128, 136, 128, 160)
                     STEP(144, 152, 160, 168, 176, 184, 192, 224)
                     "add $192, %[a]\n\t"
                     "add $256, %[b]\n\t"
                     "dec %[turns]\n\t"
                     "jnz 1b\n\t"
                     : SUMS_AND_POINTERS(turns)
                     :
                     : SCRATCH);
    }
    if (size_t steps = depth % 4) { // the last steps, one per turn
        asm volatile("1:\n\t"
                     STEP(0, 8, 16, 24, 32, 40, 0, 32)
                     "add $48, %[a]\n\t"
                     "add $64, %[b]\n\t"
                     "dec %[turns]\n\t"
                     "jnz 1b\n\t"
                     : SUMS_AND_POINTERS(steps)
                     :
                     : SCRATCH);
    }
#undef SCRATCH
#undef SUMS_AND_POINTERS
#undef STEP
#undef ROW
    _mm256_storeu_pd(c0, c00), _mm256_storeu_pd(c0 + 4, c01);
    _mm256_storeu_pd(c1, c10), _mm256_storeu_pd(c1 + 4, c11);
    _mm256_storeu_pd(c2, c20), _mm256_storeu_pd(c2 + 4, c21);
    _mm256_storeu_pd(c3, c30), _mm256_storeu_pd(c3 + 4, c31);
    _mm256_storeu_pd(c4, c40), _mm256_storeu_pd(c4 + 4, c41);
    _mm256_storeu_pd(c5, c50), _mm256_storeu_pd(c5 + 4, c51);
}

__attribute__((target("avx2"))) void microKernelAvx2(size_t depth, const double *a, const double *b, double *c,
                                                     size_t ldc, size_t tiles, bool accumulate) {
    for (size_t t = 0; t < tiles; ++t, a += kernelRows * depth, c += kernelRows * ldc) {
        // A tile starts by reading its part of the result, which is rarely in
        // cache: ask for the next tile's now.
        if (t + 1 < tiles)
            for (size_t i = kernelRows; i < 2 * kernelRows; ++i) {
                __builtin_prefetch(c + i * ldc, 1);
                __builtin_prefetch(c + i * ldc + kernelCols - 1, 1);
            }
        tileAvx2(depth, a, b, c, ldc, accumulate);
    }
}

#endif
