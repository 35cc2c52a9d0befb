// The NEON micro-kernels, for every aarch64 CPU: a 6 x 8 tile in 24
// registers of two doubles.
//
// The general kernel multiplies and adds in separate instructions (fmul,
// fadd), so that each product is rounded before it is added, as in the plain
// loop. The fused kernel does both in one instruction (fmla), which rounds
// once; where every product is exact the two give the same bits, and the
// fused one starts half the instructions for the same flops. Each multiplies
// a pair of b's values by one of a's, taken by lane from the register a's
// pair was loaded into, so that a sum is a pair of c's values side by side
// in a row, loaded and stored as they lie. b's pair is then fmul's first
// operand where the plain loop's is a's value: the two orders differ only
// where both values are NaN (in which NaN the product keeps), and no value
// read from a matrix file is one.
#include "microkernel.h"
#include "tiles.h"

#if defined(MATRIX_HAVE_NEON)
#include <arm_neon.h>

#include <cmath>
#include <cstdint>

static_assert(neonTileRows == 6 && neonTileCols == 8, "the NEON kernel is written for a 6 x 8 tile");

namespace {
constexpr size_t kernelRows = neonTileRows, kernelCols = neonTileCols;
}

// The whole tile is one piece of assembly, from the first load of c to the
// last store: the loop keeps 31 vectors live in the 32 registers, with
// nothing on the stack, as only assembly makes sure of (the compilers make
// the portable kernel's loop scalar, with sums on the stack), and an
// assembly statement may have no more than 30 operands (g++), too few for
// 24 sums handed in and out of registers of the compiler's choosing. The
// sums stay in v0-v23, row i's four pairs in v(4i)..v(4i+3);
// b's four pairs go to v24-v27, a's six values to v28-v30, and the separate
// products to v31, which the core renames for each. Four steps of k per turn
// keep the loop's own instructions out of the way; the last depth % 4 steps
// go one per turn, through the same step.
#define SEPARATE(lane, sum0, sum1, sum2, sum3)                                                     \
    "fmul v31.2d, v24.2d, " lane "\n\t"                                                            \
    "fadd " sum0 ".2d, " sum0 ".2d, v31.2d\n\t"                                                    \
    "fmul v31.2d, v25.2d, " lane "\n\t"                                                            \
    "fadd " sum1 ".2d, " sum1 ".2d, v31.2d\n\t"                                                    \
    "fmul v31.2d, v26.2d, " lane "\n\t"                                                            \
    "fadd " sum2 ".2d, " sum2 ".2d, v31.2d\n\t"                                                    \
    "fmul v31.2d, v27.2d, " lane "\n\t"                                                            \
    "fadd " sum3 ".2d, " sum3 ".2d, v31.2d\n\t"
#define FUSED(lane, sum0, sum1, sum2, sum3)                                                        \
    "fmla " sum0 ".2d, v24.2d, " lane "\n\t"                                                       \
    "fmla " sum1 ".2d, v25.2d, " lane "\n\t"                                                       \
    "fmla " sum2 ".2d, v26.2d, " lane "\n\t"                                                       \
    "fmla " sum3 ".2d, v27.2d, " lane "\n\t"
// One step of k: b's eight values at bytes b0 and b0 + 32 of b, a's six at
// a0 and a0 + 32 of a.
#define STEP(ROW, a0, a1, b0, b1)                                                                  \
    "ldp q24, q25, [%[b], #" #b0 "]\n\t"                                                           \
    "ldp q26, q27, [%[b], #" #b1 "]\n\t"                                                           \
    "ldp q28, q29, [%[a], #" #a0 "]\n\t"                                                           \
    "ldr q30, [%[a], #" #a1 "]\n\t"                                                                \
    ROW("v28.d[0]", "v0", "v1", "v2", "v3") ROW("v28.d[1]", "v4", "v5", "v6", "v7")                \
    ROW("v29.d[0]", "v8", "v9", "v10", "v11") ROW("v29.d[1]", "v12", "v13", "v14", "v15")          \
    ROW("v30.d[0]", "v16", "v17", "v18", "v19") ROW("v30.d[1]", "v20", "v21", "v22", "v23")
// What is done with each row's four pairs of c: loaded (ldp) or stored (stp).
#define ROWS(op)                                                                                   \
    op " q0, q1, [%[c0]]\n\t" op " q2, q3, [%[c0], #32]\n\t"                                       \
    op " q4, q5, [%[c1]]\n\t" op " q6, q7, [%[c1], #32]\n\t"                                       \
    op " q8, q9, [%[c2]]\n\t" op " q10, q11, [%[c2], #32]\n\t"                                     \
    op " q12, q13, [%[c3]]\n\t" op " q14, q15, [%[c3], #32]\n\t"                                   \
    op " q16, q17, [%[c4]]\n\t" op " q18, q19, [%[c4], #32]\n\t"                                   \
    op " q20, q21, [%[c5]]\n\t" op " q22, q23, [%[c5], #32]\n\t"
#define ZEROS(DO) DO(0) DO(1) DO(2) DO(3) DO(4) DO(5) DO(6) DO(7) DO(8) DO(9) DO(10) DO(11) \
    DO(12) DO(13) DO(14) DO(15) DO(16) DO(17) DO(18) DO(19) DO(20) DO(21) DO(22) DO(23)
#define ZERO(i) "movi v" #i ".2d, #0\n\t"
#define TILE(ROW)                                                                                  \
    "cbz %[accumulate], 1f\n\t"                                                                    \
    ROWS("ldp")                                                                                    \
    "b 2f\n\t"                                                                                     \
    "1:\n\t"                                                                                       \
    ZEROS(ZERO)                                                                                    \
    "2:\n\t"                                                                                       \
    "cbz %[turns], 4f\n\t"                                                                         \
    "3:\n\t"                                                                                       \
    STEP(ROW, 0, 32, 0, 32)                                                                        \
    STEP(ROW, 48, 80, 64, 96)                                                                      \
    STEP(ROW, 96, 128, 128, 160)                                                                   \
    STEP(ROW, 144, 176, 192, 224)                                                                  \
    "add %[a], %[a], #192\n\t"                                                                     \
    "add %[b], %[b], #256\n\t"                                                                     \
    "subs %[turns], %[turns], #1\n\t"                                                              \
    "b.ne 3b\n\t"                                                                                  \
    "4:\n\t"                                                                                       \
    "cbz %[steps], 6f\n\t"                                                                         \
    "5:\n\t" /* the last steps, one per turn */                                                   \
    STEP(ROW, 0, 32, 0, 32)                                                                        \
    "add %[a], %[a], #48\n\t"                                                                      \
    "add %[b], %[b], #64\n\t"                                                                      \
    "subs %[steps], %[steps], #1\n\t"                                                              \
    "b.ne 5b\n\t"                                                                                  \
    "6:\n\t"                                                                                       \
    ROWS("stp")

template <bool fused>
static inline void tileNeon(size_t depth, const double *a, const double *b, double *c, size_t ldc,
                            bool accumulate) {
    double *c0 = c, *c1 = c + ldc, *c2 = c + 2 * ldc, *c3 = c + 3 * ldc, *c4 = c + 4 * ldc, *c5 = c + 5 * ldc;
    size_t turns = depth / 4, steps = depth % 4;
    const uint64_t loadsSums = accumulate; // a whole register, for cbz
#define OPERANDS                                                                                   \
    : [a] "+r"(a), [b] "+r"(b), [turns] "+r"(turns), [steps] "+r"(steps)                           \
    : [c0] "r"(c0), [c1] "r"(c1), [c2] "r"(c2), [c3] "r"(c3), [c4] "r"(c4), [c5] "r"(c5),          \
      [accumulate] "r"(loadsSums)                                                                  \
    : "v0", "v1", "v2", "v3", "v4", "v5", "v6", "v7", "v8", "v9", "v10", "v11", "v12", "v13",      \
      "v14", "v15", "v16", "v17", "v18", "v19", "v20", "v21", "v22", "v23", "v24", "v25", "v26",   \
      "v27", "v28", "v29", "v30", "v31", "memory", "cc"
    if constexpr (fused)
        asm volatile(TILE(FUSED) OPERANDS);
    else
        asm volatile(TILE(SEPARATE) OPERANDS);
#undef OPERANDS
}

#undef TILE
#undef ZERO
#undef ZEROS
#undef ROWS
#undef STEP
#undef FUSED
#undef SEPARATE

void microKernelNeon(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                     bool accumulate) {
    eachTile<kernelRows, kernelCols, tileNeon<false>>(depth, a, b, c, ldc, tiles, accumulate);
}

void microKernelNeonFused(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                          bool accumulate) {
    eachTile<kernelRows, kernelCols, tileNeon<true>>(depth, a, b, c, ldc, tiles, accumulate);
}

// An odd last value goes in both lanes of the last pair.
double largestWholeMagnitudeNeon(const double *values, size_t count) {
    float64x2_t largest = vdupq_n_f64(0.0);
    uint64x2_t whole = vdupq_n_u64(~uint64_t(0));
    for (size_t i = 0; i < count; i += 2) {
        const float64x2_t pair = i + 1 < count ? vld1q_f64(values + i) : vld1q_dup_f64(values + i);
        const float64x2_t magnitude = vabsq_f64(pair);
        whole = vandq_u64(whole, vceqq_f64(vrndq_f64(magnitude), magnitude)); // false for a NaN
        largest = vmaxq_f64(largest, magnitude);
    }
    const bool allWhole = (vgetq_lane_u64(whole, 0) & vgetq_lane_u64(whole, 1)) != 0;
    return allWhole ? vmaxvq_f64(largest) : HUGE_VAL;
}

#endif
