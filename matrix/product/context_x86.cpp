// The x86-64 kernels' contexts: AVX2's 6 x 8 tile and AVX-512's 12 x 16, each
// with its fused kernel for blocks of exact products where the CPU has FMA3.
#include "context.h"

#if defined(MATRIX_HAVE_AVX2)
#include "cpu.h"
#include "pack.h"

static_assert(avx2TileRows <= maxTileRows && avx2TileCols <= maxTileCols && avx2TileRows % 2 == 0);
static_assert(avx512TileRows <= maxTileRows && avx512TileCols <= maxTileCols);
static_assert(avx512TileRows % 4 == 0, "a's slivers are packed four rows at a time");

KernelContext avx2Context() {
    const bool fuses = cpuHasFma();
    // Six rows don't come in the AVX2 packer's fours.
    return {.kernel = Kernel::avx2, .tileRows = avx2TileRows, .tileCols = avx2TileCols,
            .general = microKernelAvx2, .exact = fuses ? microKernelAvx2Fused : microKernelAvx2,
            .largestWhole = fuses ? largestWholeMagnitudeAvx2 : nullptr, .packSliverOfA = packSliverOfASse2,
            .packSliverOfB = packWholeSliver<avx2TileCols>};
}

#endif
#if defined(MATRIX_HAVE_AVX512)

// AVX512F implies FMA3, and its CPUs have AVX2.
KernelContext avx512Context() {
    return {.kernel = Kernel::avx512, .tileRows = avx512TileRows, .tileCols = avx512TileCols,
            .general = microKernelAvx512, .exact = microKernelAvx512Fused, .largestWhole = largestWholeMagnitudeAvx2,
            .packSliverOfA = packSliverOfAAvx2, .packSliverOfB = packWholeSliver<avx512TileCols>};
}

#endif
