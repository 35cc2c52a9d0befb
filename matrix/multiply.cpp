#include "multiply.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cpu.h"
#include "failure.h"
#include "memory.h"
#include "microkernel.h"
#include "parallel.h"

namespace {

// The part of the result one thread computes.
struct Block {
    size_t row0, rows, col0, cols;
};

struct Product {
    const Matrix *a;
    const Matrix *b;
    Matrix *c;
    MicroKernel kernel;
};

size_t roundUp(size_t n, size_t unit) { return (n + unit - 1) / unit * unit; }

double *allocateDoubles(size_t count) {
    double *p = static_cast<double *>(allocateBlock(count * sizeof(double)));
    if (!p) dieOutOfMemory();
    return p;
}

// Copies b's rows p0.. (depth of them), columns j0.. (width of them), into
// slivers of kernelCols columns, row after row within each sliver; columns
// past the edge are zero. A sliver takes one cache line from each of depth
// rows, each far from the last, so the lines are asked for ahead of use.
void packB(const Matrix *b, size_t p0, size_t depth, size_t j0, size_t width, double *out) {
    constexpr size_t ahead = 16;
    for (size_t js = 0; js < width; js += kernelCols) {
        size_t w = std::min(kernelCols, width - js);
        for (size_t k = 0; k < depth; ++k, out += kernelCols) {
            if (k + ahead < depth) __builtin_prefetch(b->values[p0 + k + ahead] + j0 + js);
            const double *row = b->values[p0 + k] + j0 + js;
            if (w == kernelCols) {
                std::memcpy(out, row, kernelCols * sizeof(double));
                continue;
            }
            size_t j = 0;
            for (; j < w; ++j) out[j] = row[j];
            for (; j < kernelCols; ++j) out[j] = 0.0;
        }
    }
}

// Copies a's rows i0.. (height of them), columns p0.. (depth of them), into
// slivers of kernelRows rows, column after column within each sliver; rows
// past the edge are zero.
void packA(const Matrix *a, size_t i0, size_t height, size_t p0, size_t depth, double *out) {
    for (size_t is = 0; is < height; is += kernelRows, out += kernelRows * depth) {
        size_t h = std::min(kernelRows, height - is);
        const double *rows[kernelRows];
        for (size_t i = 0; i < h; ++i) rows[i] = a->values[i0 + is + i] + p0;
        size_t k = 0;
#if defined(__SSE2__)
        // Two rows by two columns at a time, turned with unpack instructions.
        static_assert(kernelRows % 2 == 0);
        if (h == kernelRows)
            for (; k + 2 <= depth; k += 2)
                for (size_t i = 0; i < kernelRows; i += 2) {
                    __m128d upper = _mm_loadu_pd(rows[i] + k), lower = _mm_loadu_pd(rows[i + 1] + k);
                    _mm_storeu_pd(out + k * kernelRows + i, _mm_unpacklo_pd(upper, lower));
                    _mm_storeu_pd(out + (k + 1) * kernelRows + i, _mm_unpackhi_pd(upper, lower));
                }
#endif
        for (; k < depth; ++k) {
            size_t i = 0;
            for (; i < h; ++i) out[k * kernelRows + i] = rows[i][k];
            for (; i < kernelRows; ++i) out[k * kernelRows + i] = 0.0;
        }
    }
}

void prefetchTile(const Matrix *c, size_t row, size_t col) {
    for (size_t i = 0; i < kernelRows; ++i) {
        const double *p = c->values[row + i] + col;
        __builtin_prefetch(p, 1);
        __builtin_prefetch(p + kernelCols - 1, 1);
    }
}

// One register tile at (row, col) of the result, h x w of it inside the
// matrix. A tile at the edge runs in a scratch tile and copies its part, so
// the kernel itself never sees an edge.
void runTile(const Product &p, size_t depth, const double *a, const double *b, size_t row, size_t col,
             size_t h, size_t w, bool accumulate) {
    double *rows[kernelRows];
    if (h == kernelRows && w == kernelCols) {
        for (size_t i = 0; i < kernelRows; ++i) rows[i] = p.c->values[row + i] + col;
        p.kernel(depth, a, b, rows, accumulate);
        return;
    }
    double edge[kernelRows][kernelCols];
    for (size_t i = 0; i < kernelRows; ++i) rows[i] = edge[i];
    if (accumulate)
        for (size_t i = 0; i < h; ++i)
            for (size_t j = 0; j < w; ++j) edge[i][j] = p.c->values[row + i][col + j];
    p.kernel(depth, a, b, rows, accumulate);
    for (size_t i = 0; i < h; ++i)
        for (size_t j = 0; j < w; ++j) p.c->values[row + i][col + j] = edge[i][j];
}

// The blocked product over one block of the result. The blocks of the inner
// dimension run in increasing order, and each but the first adds to what the
// ones before it left in the result.
void multiplyBlock(const Product &p, Block block) {
    const size_t depthAll = p.a->cols;
    double *packedB = allocateDoubles(blockDepth * roundUp(std::min(blockCols, block.cols), kernelCols));
    double *packedA = allocateDoubles(blockDepth * roundUp(std::min(blockRows, block.rows), kernelRows));
    for (size_t jc = 0; jc < block.cols; jc += blockCols) {
        size_t nc = std::min(blockCols, block.cols - jc);
        for (size_t pc = 0; pc < depthAll; pc += blockDepth) {
            size_t kc = std::min(blockDepth, depthAll - pc);
            packB(p.b, pc, kc, block.col0 + jc, nc, packedB);
            for (size_t ic = 0; ic < block.rows; ic += blockRows) {
                size_t mc = std::min(blockRows, block.rows - ic);
                packA(p.a, block.row0 + ic, mc, pc, kc, packedA);
                for (size_t jr = 0; jr < nc; jr += kernelCols) {
                    for (size_t ir = 0; ir < mc; ir += kernelRows) {
                        size_t row = block.row0 + ic + ir, col = block.col0 + jc + jr;
                        // The kernel starts by reading its tile of the result,
                        // which is rarely in cache: ask for the next tile now.
                        if (ir + 2 * kernelRows <= mc) prefetchTile(p.c, row + kernelRows, col);
                        runTile(p, kc, packedA + ir * kc, packedB + jr * kc, row, col,
                                std::min(kernelRows, mc - ir), std::min(kernelCols, nc - jr), pc > 0);
                    }
                }
            }
        }
    }
    free(packedA);
    free(packedB);
}

// Splits the result into a grid of at most `threads` blocks of whole tiles,
// choosing the grid whose largest block is smallest, then the one that packs
// the operands fewest times.
void chooseGrid(size_t m, size_t n, unsigned threads, size_t &gridRows, size_t &gridCols) {
    size_t rowTiles = (m + kernelRows - 1) / kernelRows;
    size_t colTiles = (n + kernelCols - 1) / kernelCols;
    size_t bestWork = SIZE_MAX, bestPacking = SIZE_MAX;
    gridRows = gridCols = 1;
    for (size_t tm = 1; tm <= threads && tm <= rowTiles; ++tm) {
        size_t tn = std::min<size_t>(threads / tm, colTiles);
        size_t work = (rowTiles + tm - 1) / tm * ((colTiles + tn - 1) / tn);
        size_t packing = tm * n + tn * m;
        if (work < bestWork || (work == bestWork && packing < bestPacking)) {
            bestWork = work;
            bestPacking = packing;
            gridRows = tm;
            gridCols = tn;
        }
    }
}

MicroKernel chooseKernel(Kernel kernel) {
#if defined(MATRIX_HAVE_AVX2_KERNEL)
    if (kernel == Kernel::best && cpuHasAvx2()) return microKernelAvx2;
#endif
    (void)kernel;
    return microKernelPortable;
}

} // namespace

void multiplyIntoWith(const Matrix *a, const Matrix *b, Matrix *c, unsigned threads, Kernel kernel) {
    const size_t m = c->rows, n = c->cols;
    if (m == 0 || n == 0) return;
    if (a->cols == 0) {
        for (size_t i = 0; i < m; ++i) std::fill(c->values[i], c->values[i] + n, 0.0);
        return;
    }
    Product p{a, b, c, chooseKernel(kernel)};
    size_t gridRows, gridCols;
    chooseGrid(m, n, std::max(1u, threads), gridRows, gridCols);
    size_t rowsPer = roundUp((m + gridRows - 1) / gridRows, kernelRows);
    size_t colsPer = roundUp((n + gridCols - 1) / gridCols, kernelCols);

    runInParallel(gridRows * gridCols, [&](size_t index) {
        Block block{index / gridCols * rowsPer, 0, index % gridCols * colsPer, 0};
        if (block.row0 >= m || block.col0 >= n) return;
        block.rows = std::min(rowsPer, m - block.row0);
        block.cols = std::min(colsPer, n - block.col0);
        multiplyBlock(p, block);
    });
}

void multiplyInto(const Matrix *a, const Matrix *b, Matrix *c) {
    // Below a few million multiply-adds a thread costs more than it saves.
    const double work = double(c->rows) * double(c->cols) * double(a->cols);
    const double workPerThread = 4e6;
    unsigned threads = unsigned(std::clamp(work / workPerThread, 1.0, double(usableCpus())));
    multiplyIntoWith(a, b, c, std::min(threads, 256u), Kernel::best);
}
