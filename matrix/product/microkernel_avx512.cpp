// The AVX-512 micro-kernels: a 12 x 16 tile in 24 registers of eight doubles.
//
// As the AVX2 pair: the general kernel multiplies and adds in separate
// instructions (vmulpd, vaddpd), each product rounded before it is added;
// the fused one (vfmadd231pd) rounds once, which gives the same bits where
// every product is exact. A step of k loads two vectors of b and broadcasts
// twelve values of a for 24 products: a core with two 512-bit multiply and
// two add pipes runs a separate step in the twelve cycles a fused one takes,
// and the 24 independent sums cover the latency of either. Written in
// assembly for the reasons the AVX2 kernel gives.
#include "microkernel.h"
#include "tiles.h"

#if defined(MATRIX_HAVE_AVX512)
static_assert(avx512TileRows == 12 && avx512TileCols == 16, "the AVX-512 kernel is written for a 12 x 16 tile");

namespace {

constexpr size_t kernelRows = avx512TileRows, kernelCols = avx512TileCols;

// The whole tile is one block of assembly, its 24 sums in zmm0-zmm23 from
// the first load of c to the last store: a block's operands can't name 24
// sums that it both reads and writes (GCC takes at most 30 operands, and an
// operand read and written counts twice).
template <bool fused>
__attribute__((target("avx512f"))) inline void tileAvx512(size_t depth, const double *a, const double *b, double *c,
                                                          size_t ldc, bool accumulate) {
    // Row i's sums are zmm(2i) and zmm(2i+1). b's two vectors go to zmm24
    // and zmm25, a's broadcast to zmm26, the separate products to zmm27 and
    // zmm28. Four steps of k per turn, the last depth % 4 one per turn
    // through the same step.
#define SEPARATE(offset, sum0, sum1)                                                               \
    "vbroadcastsd " #offset "(%[a]), %%zmm26\n\t"                                                  \
    "vmulpd %%zmm24, %%zmm26, %%zmm27\n\t"                                                         \
    "vaddpd %%zmm27, %%zmm" #sum0 ", %%zmm" #sum0 "\n\t"                                           \
    "vmulpd %%zmm25, %%zmm26, %%zmm28\n\t"                                                         \
    "vaddpd %%zmm28, %%zmm" #sum1 ", %%zmm" #sum1 "\n\t"
#define FUSED(offset, sum0, sum1)                                                                  \
    "vbroadcastsd " #offset "(%[a]), %%zmm26\n\t"                                                  \
    "vfmadd231pd %%zmm24, %%zmm26, %%zmm" #sum0 "\n\t"                                             \
    "vfmadd231pd %%zmm25, %%zmm26, %%zmm" #sum1 "\n\t"
#define STEP(ROW, a0, a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, b0, b1)                        \
    "vmovupd " #b0 "(%[b]), %%zmm24\n\t"                                                           \
    "vmovupd " #b1 "(%[b]), %%zmm25\n\t"                                                           \
    ROW(a0, 0, 1) ROW(a1, 2, 3) ROW(a2, 4, 5) ROW(a3, 6, 7) ROW(a4, 8, 9) ROW(a5, 10, 11)          \
    ROW(a6, 12, 13) ROW(a7, 14, 15) ROW(a8, 16, 17) ROW(a9, 18, 19) ROW(a10, 20, 21) ROW(a11, 22, 23)
// c's row i, through a pointer that moves down a row at a time. Once a
// tile's rows of c are loaded the pointer stands at the next tile's, which
// are fetched to the L1 while this tile's steps run: a product too large
// for the L3 would otherwise wait on them at every tile's start.
#define EACH_ROW(DO) DO(0, 1) DO(2, 3) DO(4, 5) DO(6, 7) DO(8, 9) DO(10, 11) DO(12, 13) DO(14, 15) DO(16, 17) DO(18, 19) DO(20, 21) DO(22, 23)
#define LOAD(sum0, sum1)                                                                           \
    "vmovupd (%%rax), %%zmm" #sum0 "\n\t"                                                          \
    "vmovupd 64(%%rax), %%zmm" #sum1 "\n\t"                                                        \
    "add %[rowBytes], %%rax\n\t"
#define ZERO(sum0, sum1)                                                                           \
    "vpxord %%zmm" #sum0 ", %%zmm" #sum0 ", %%zmm" #sum0 "\n\t"                                    \
    "vpxord %%zmm" #sum1 ", %%zmm" #sum1 ", %%zmm" #sum1 "\n\t"
#define PREFETCH(sum0, sum1)                                                                       \
    "prefetcht0 (%%rax)\n\t"                                                                     \
    "prefetcht0 64(%%rax)\n\t"                                                                   \
    "add %[rowBytes], %%rax\n\t"
#define STORE(sum0, sum1)                                                                          \
    "vmovupd %%zmm" #sum0 ", (%%rax)\n\t"                                                          \
    "vmovupd %%zmm" #sum1 ", 64(%%rax)\n\t"                                                        \
    "add %[rowBytes], %%rax\n\t"
#define TILE(ROW)                                                                                  \
    asm volatile("mov %[c], %%rax\n\t"                                                             \
                 "test %[accumulate], %[accumulate]\n\t"                                           \
                 "jz 2f\n\t"                                                                       \
                 EACH_ROW(LOAD)                                                                    \
                 EACH_ROW(PREFETCH)                                                                \
                 "jmp 3f\n"                                                                        \
                 "2:\n\t"                                                                          \
                 EACH_ROW(ZERO)                                                                    \
                 "3:\n\t"                                                                          \
                 "test %[turns], %[turns]\n\t"                                                     \
                 "jz 5f\n"                                                                         \
                 "4:\n\t"                                                                          \
                 STEP(ROW, 0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 0, 64)                    \
                 STEP(ROW, 96, 104, 112, 120, 128, 136, 144, 152, 160, 168, 176, 184, 128, 192)    \
                 STEP(ROW, 192, 200, 208, 216, 224, 232, 240, 248, 256, 264, 272, 280, 256, 320)   \
                 STEP(ROW, 288, 296, 304, 312, 320, 328, 336, 344, 352, 360, 368, 376, 384, 448)   \
                 "prefetcht0 1536(%[a])\n\t" "prefetcht0 1600(%[a])\n\t" "prefetcht0 1664(%[a])\n\t" \
                 "prefetcht0 1728(%[a])\n\t" "prefetcht0 1792(%[a])\n\t" "prefetcht0 1856(%[a])\n\t" \
                 "add $384, %[a]\n\t"                                                              \
                 "add $512, %[b]\n\t"                                                              \
                 "dec %[turns]\n\t"                                                                \
                 "jnz 4b\n"                                                                        \
                 "5:\n\t"                                                                          \
                 "test %[steps], %[steps]\n\t"                                                     \
                 "jz 7f\n"                                                                         \
                 "6:\n\t"                                                                          \
                 STEP(ROW, 0, 8, 16, 24, 32, 40, 48, 56, 64, 72, 80, 88, 0, 64)                    \
                 "add $96, %[a]\n\t"                                                               \
                 "add $128, %[b]\n\t"                                                              \
                 "dec %[steps]\n\t"                                                                \
                 "jnz 6b\n"                                                                        \
                 "7:\n\t"                                                                          \
                 "mov %[c], %%rax\n\t"                                                             \
                 EACH_ROW(STORE)                                                                   \
                 : [a] "+r"(a), [b] "+r"(b), [turns] "+r"(turns), [steps] "+r"(steps)              \
                 : [c] "r"(c), [rowBytes] "r"(rowBytes), [accumulate] "r"(flag)                    \
                 : "rax", "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8",   \
                   "xmm9", "xmm10", "xmm11", "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", \
                   "xmm18", "xmm19", "xmm20", "xmm21", "xmm22", "xmm23", "xmm24", "xmm25", "xmm26", \
                   "xmm27", "xmm28", "memory", "cc")
    size_t turns = depth / 4, steps = depth % 4;
    const size_t rowBytes = ldc * sizeof(double);
    const size_t flag = accumulate;
    if constexpr (fused) {
        TILE(FUSED);
    } else {
        TILE(SEPARATE);
    }
#undef TILE
#undef STORE
#undef PREFETCH
#undef ZERO
#undef LOAD
#undef EACH_ROW
#undef STEP
#undef FUSED
#undef SEPARATE
}

template <bool fused>
__attribute__((target("avx512f"))) void tilesAvx512(size_t depth, const double *a, const double *b, double *c,
                                                   size_t ldc, size_t tiles, bool accumulate) {
    forEachTile<kernelRows, kernelCols>(depth, a, c, ldc, tiles, [&](const double *tileA, double *tileC) {
        tileAvx512<fused>(depth, tileA, b, tileC, ldc, accumulate);
    });
}

} // namespace

void microKernelAvx512(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                       bool accumulate) {
    tilesAvx512<false>(depth, a, b, c, ldc, tiles, accumulate);
}

void microKernelAvx512Fused(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                            bool accumulate) {
    tilesAvx512<true>(depth, a, b, c, ldc, tiles, accumulate);
}

#endif
