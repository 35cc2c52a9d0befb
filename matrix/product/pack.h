// Packing: a's rows and b's columns of one block copied into the slivers a
// micro-kernel reads, a's a tile's rows wide and b's a tile's columns, each
// with the context's packers (context.h) for the whole slivers and value by
// value at the edges, where what lies past the matrix is zero.
#pragma once

#include <cstddef>
#include <cstring>

#include "context.h"
#include "instruction_sets.h"
#include "matrix.h"

// Copies a's rows i0.. (height of them), columns p0.. (depth of them), into
// slivers of the tile's rows, column after column within each sliver.
void packA(const KernelContext &context, const Matrix *a, size_t i0, size_t height, size_t p0, size_t depth,
           double *out);

// Copies b's rows p0.. (depth of them), columns j0.. (width of them), into
// slivers of the tile's columns, row after row within each sliver.
void packB(const KernelContext &context, const Matrix *b, size_t p0, size_t depth, size_t j0, size_t width,
           double *out);

// A whole sliver of b (PackSliverOfB), in copies of a size known here: a
// call of memcpy for each row of 8 or 16 values took 4 % of a product's
// time. A sliver takes one or two cache lines from each of depth rows, each
// far from the last, so the lines are asked for ahead of use.
template <size_t sliver>
void packWholeSliver(const double *const *rows, size_t column, size_t depth, double *out) {
    constexpr size_t ahead = 16;
    for (size_t k = 0; k < depth; ++k, out += sliver) {
        if (k + ahead < depth)
            for (size_t line = 0; line < sliver; line += 8) __builtin_prefetch(rows[k + ahead] + column + line);
        std::memcpy(out, rows[k] + column, sliver * sizeof(double));
    }
}

// The sliver packers of a with the CPU's vectors (PackSliverOfA).
#if defined(__SSE2__)
// Two rows by two columns at a time (sliver even), for as many columns as
// come in twos.
size_t packSliverOfASse2(const double *const *rows, size_t sliver, size_t depth, double *out);
#endif
#if defined(MATRIX_HAVE_AVX2)
// Four rows by four columns at a time (sliver a multiple of 4), then the
// SSE2 packer's twos.
size_t packSliverOfAAvx2(const double *const *rows, size_t sliver, size_t depth, double *out);
#endif
#if defined(MATRIX_HAVE_NEON)
// Two rows by two columns at a time, for as many columns as come in twos, of
// the NEON tile's six rows (any other sliver is left to packA: returns 0).
size_t packSliverOfANeon(const double *const *rows, size_t sliver, size_t depth, double *out);
#endif
