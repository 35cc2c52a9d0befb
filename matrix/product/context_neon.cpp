// The aarch64 kernels' context: NEON's 6 x 8 tile, with its fused kernel for
// blocks of exact products (fmla is part of NEON, as NEON is of aarch64).
#include "context.h"

#if defined(MATRIX_HAVE_NEON)
#include "pack.h"

static_assert(neonTileRows <= maxTileRows && neonTileCols <= maxTileCols && neonTileRows % 2 == 0);

KernelContext neonContext() {
    return {.kernel = Kernel::neon, .tileRows = neonTileRows, .tileCols = neonTileCols,
            .general = microKernelNeon, .exact = microKernelNeonFused, .largestWhole = largestWholeMagnitudeNeon,
            .packSliverOfA = packSliverOfANeon, .packSliverOfB = packWholeSliver<neonTileCols>};
}

#endif
