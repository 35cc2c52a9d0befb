// The AVX2 micro-kernels: a 6 x 8 tile in twelve registers of four doubles.
//
// The general kernel multiplies and adds in separate instructions (vmulpd,
// vaddpd), so that each product is rounded before it is added, as in the plain
// loop. The fused kernel does both in one instruction (vfmadd231pd), which
// rounds once; where every product is exact the two give the same bits, and
// the fused one starts fewer instructions for the same 16 flops per cycle.
// Both are written in assembly: the compiler itself never fuses (the matrix
// code is built without contraction) and never needs FMA enabled here.
#include "microkernel.h"
#include "tiles.h"
#include "whole_number.h"

#if defined(MATRIX_HAVE_AVX2)
#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

static_assert(avx2TileRows == 6 && avx2TileCols == 8, "the AVX2 kernel is written for a 6 x 8 tile");

namespace {
constexpr size_t kernelRows = avx2TileRows, kernelCols = avx2TileCols;
}

// The twelve sums are named variables, not an array, so that the compiler
// keeps every one of them in a register through the loop.
template <bool fused>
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
    // of separate multiplies and adds is 32 instructions, the core starts at
    // most six per cycle, and its four pipes need six cycles for the step's 24
    // multiplies and adds; a fused step is 20 instructions for the same six
    // cycles, which leaves the core room to spare. The last depth % 4 steps go
    // one per turn, through the same step. The sums stay in ymm0-ymm11, b's
    // two vectors go to ymm12 and ymm13, a's broadcast to ymm14, and the
    // separate products to ymm15 and ymm14.
#define SEPARATE(offset, sum0, sum1)                                                               \
    "vbroadcastsd " #offset "(%[a]), %%ymm14\n\t"                                                  \
    "vmulpd %%ymm12, %%ymm14, %%ymm15\n\t"                                                         \
    "vaddpd %%ymm15, %[" #sum0 "], %[" #sum0 "]\n\t"                                                \
    "vmulpd %%ymm13, %%ymm14, %%ymm14\n\t"                                                         \
    "vaddpd %%ymm14, %[" #sum1 "], %[" #sum1 "]\n\t"
#define FUSED(offset, sum0, sum1)                                                                  \
    "vbroadcastsd " #offset "(%[a]), %%ymm14\n\t"                                                  \
    "vfmadd231pd %%ymm12, %%ymm14, %[" #sum0 "]\n\t"                                               \
    "vfmadd231pd %%ymm13, %%ymm14, %[" #sum1 "]\n\t"
#define STEP(ROW, a0, a1, a2, a3, a4, a5, b0, b1)                                                  \
    "vmovapd " #b0 "(%[b]), %%ymm12\n\t"                                                           \
    "vmovapd " #b1 "(%[b]), %%ymm13\n\t"                                                           \
    ROW(a0, c00, c01) ROW(a1, c10, c11) ROW(a2, c20, c21) ROW(a3, c30, c31) ROW(a4, c40, c41)       \
    ROW(a5, c50, c51)
#define SUMS_AND_POINTERS(count)                                                                   \
    [a] "+r"(a), [b] "+r"(b), [turns] "+r"(count), [c00] "+x"(c00), [c01] "+x"(c01), [c10] "+x"(c10), \
        [c11] "+x"(c11), [c20] "+x"(c20), [c21] "+x"(c21), [c30] "+x"(c30), [c31] "+x"(c31),          \
        [c40] "+x"(c40), [c41] "+x"(c41), [c50] "+x"(c50), [c51] "+x"(c51)
#define SCRATCH "xmm12", "xmm13", "xmm14", "xmm15", "memory", "cc"
#define LOOPS(ROW)                                                                                 \
    if (size_t turns = depth / 4) {                                                                \
        asm volatile("1:\n\t"                                                                      \
                     STEP(ROW, 0, 8, 16, 24, 32, 40, 0, 32)                                        \
                     STEP(ROW, 48, 56, 64, 72, 80, 88, 64, 96)                                     \
                     STEP(ROW, 96, 104, 112, 120, 128, 136, 128, 160)                              \
                     STEP(ROW, 144, 152, 160, 168, 176, 184, 192, 224)                             \
                     "add $192, %[a]\n\t"                                                          \
                     "add $256, %[b]\n\t"                                                          \
                     "dec %[turns]\n\t"                                                            \
                     "jnz 1b\n\t"                                                                  \
                     : SUMS_AND_POINTERS(turns)                                                    \
                     :                                                                             \
                     : SCRATCH);                                                                   \
    }                                                                                              \
    if (size_t steps = depth % 4) { /* the last steps, one per turn */                            \
        asm volatile("1:\n\t"                                                                      \
                     STEP(ROW, 0, 8, 16, 24, 32, 40, 0, 32)                                        \
                     "add $48, %[a]\n\t"                                                           \
                     "add $64, %[b]\n\t"                                                           \
                     "dec %[turns]\n\t"                                                            \
                     "jnz 1b\n\t"                                                                  \
                     : SUMS_AND_POINTERS(steps)                                                    \
                     :                                                                             \
                     : SCRATCH);                                                                   \
    }
    if constexpr (fused) {
        LOOPS(FUSED)
    } else {
        LOOPS(SEPARATE)
    }
#undef LOOPS
#undef SCRATCH
#undef SUMS_AND_POINTERS
#undef STEP
#undef FUSED
#undef SEPARATE
    _mm256_storeu_pd(c0, c00), _mm256_storeu_pd(c0 + 4, c01);
    _mm256_storeu_pd(c1, c10), _mm256_storeu_pd(c1 + 4, c11);
    _mm256_storeu_pd(c2, c20), _mm256_storeu_pd(c2 + 4, c21);
    _mm256_storeu_pd(c3, c30), _mm256_storeu_pd(c3 + 4, c31);
    _mm256_storeu_pd(c4, c40), _mm256_storeu_pd(c4 + 4, c41);
    _mm256_storeu_pd(c5, c50), _mm256_storeu_pd(c5 + 4, c51);
}

template <bool fused>
__attribute__((target("avx2"))) static void tilesAvx2(size_t depth, const double *a, const double *b, double *c,
                                                   size_t ldc, size_t tiles, bool accumulate) {
    forEachTile<kernelRows, kernelCols>(depth, a, c, ldc, tiles, [&](const double *tileA, double *tileC) {
        tileAvx2<fused>(depth, tileA, b, tileC, ldc, accumulate);
    });
}

void microKernelAvx2(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                     bool accumulate) {
    tilesAvx2<false>(depth, a, b, c, ldc, tiles, accumulate);
}

void microKernelAvx2Fused(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                          bool accumulate) {
    tilesAvx2<true>(depth, a, b, c, ldc, tiles, accumulate);
}

__attribute__((target("avx2"))) double largestWholeMagnitudeAvx2(const double *values, size_t count) {
    const __m256d signs = _mm256_set1_pd(-0.0);
    __m256d largest = _mm256_setzero_pd(), whole = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    size_t i = 0;
    for (; i + 4 <= count; i += 4) {
        const __m256d magnitude = _mm256_andnot_pd(signs, _mm256_loadu_pd(values + i));
        const __m256d truncated = _mm256_round_pd(magnitude, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
        whole = _mm256_and_pd(whole, _mm256_cmp_pd(truncated, magnitude, _CMP_EQ_OQ)); // false for a NaN
        largest = _mm256_max_pd(largest, magnitude);
    }
    alignas(32) double lanes[4], wholeLanes[4];
    _mm256_store_pd(lanes, largest);
    _mm256_store_pd(wholeLanes, whole);
    double result = 0.0;
    bool allWhole = true;
    for (size_t lane = 0; lane < 4; ++lane) {
        result = std::max(result, lanes[lane]);
        allWhole = allWhole && std::bit_cast<uint64_t>(wholeLanes[lane]) != 0;
    }
    for (; i < count; ++i) {
        const double magnitude = std::fabs(values[i]);
        allWhole = allWhole && isWholeMagnitude(magnitude);
        result = std::max(result, magnitude);
    }
    return allWhole ? result : HUGE_VAL;
}

#endif
