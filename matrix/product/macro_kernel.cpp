#include "macro_kernel.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "progress.h"

double largestWholeMagnitude(const KernelContext &context, const double *values, size_t count) {
    return context.largestWhole ? context.largestWhole(values, count) : HUGE_VAL;
}

// The product of two whole numbers is exact when it is below 2^53, where a
// double still holds every whole number; a product of the two largest that
// reaches 2^53 (or an infinity, or NaN from infinity times zero) leaves the
// general kernel.
MicroKernel kernelFor(const KernelContext &context, double largestA, double largestB) {
    return largestA * largestB < 0x1p53 ? context.exact : context.general;
}

namespace {

// A register tile at (row, col) of the result with only h x w of it inside
// the matrix runs in a scratch tile and copies its part, so that the kernel
// itself never sees an edge.
void runEdgeTile(const Product &p, MicroKernel kernel, size_t depth, const double *a, const double *b, size_t row,
                 size_t col, size_t h, size_t w, bool accumulate) {
    const size_t width = p.plan->tileCols;
    double edge[maxTileRows * maxTileCols];
    if (accumulate)
        for (size_t i = 0; i < h; ++i)
            for (size_t j = 0; j < w; ++j) edge[i * width + j] = p.c->values[row + i][col + j];
    kernel(depth, a, b, edge, width, 1, accumulate);
    for (size_t i = 0; i < h; ++i)
        for (size_t j = 0; j < w; ++j) p.c->values[row + i][col + j] = edge[i * width + j];
}

} // namespace

// Where the result's rows lie one after another, as matrix_alloc lays them
// out, a sliver's whole tiles go to the kernel at once by their first row and
// the row length; otherwise, and at the edges, each tile goes through the
// scratch tile on its own.
void multiplyPanels(const Product &p, MicroKernel kernel, size_t depth, const double *a, const double *b,
                    size_t row0, size_t rows, size_t col0, size_t cols, bool accumulate) {
    const size_t ldc = p.c->cols, tileRows = p.plan->tileRows, tileCols = p.plan->tileCols;
    const size_t wholeTiles = rows / tileRows;
    for (size_t jr = 0; jr < cols; jr += tileCols) {
        const size_t w = std::min(tileCols, cols - jr);
        const double *sliver = b + jr * depth;
        size_t ir = 0;
        if (w == tileCols && p.rowsInOneBlock) {
            kernel(depth, a, sliver, p.c->values[row0] + col0 + jr, ldc, wholeTiles, accumulate);
            ir = wholeTiles * tileRows;
        }
        for (; ir < rows; ir += tileRows)
            runEdgeTile(p, kernel, depth, a + ir * depth, sliver, row0 + ir, col0 + jr, std::min(tileRows, rows - ir),
                        w, accumulate);
    }
    progressAdd(uint64_t(rows) * cols * depth);
}
