// The micro-kernel for any CPU, in plain C++: g++ makes its loop SSE2's
// pairs on x86-64, where clang 14 leaves it scalar, as both compilers do on
// aarch64 (where the NEON kernels take its place).
#include "microkernel.h"

namespace {
constexpr size_t kernelRows = portableTileRows, kernelCols = portableTileCols;
}

// Gathers each tile in local sums, which are written to c only after the tile's last k.
void microKernelPortable(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                         bool accumulate) {
    for (size_t t = 0; t < tiles; ++t, c += kernelRows * ldc) {
        // Every tile rereads b from its start, while a runs on: after depth steps it stands at the
        // next tile's sliver.
        const double *bk = b;
        double sum[kernelRows][kernelCols];
        // Without accumulate c is not read, so it may be uninitialised, as runEdgeTile's scratch
        // tile then is.
        for (size_t i = 0; i < kernelRows; ++i)
            for (size_t j = 0; j < kernelCols; ++j) sum[i][j] = accumulate ? c[i * ldc + j] : 0.0;
        for (size_t k = 0; k < depth; ++k, a += kernelRows, bk += kernelCols)
            for (size_t i = 0; i < kernelRows; ++i)
                for (size_t j = 0; j < kernelCols; ++j) {
                    double product = a[i] * bk[j];
                    sum[i][j] = sum[i][j] + product;
                }
        for (size_t i = 0; i < kernelRows; ++i)
            for (size_t j = 0; j < kernelCols; ++j) c[i * ldc + j] = sum[i][j];
    }
}
