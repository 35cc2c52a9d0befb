// The macro-kernel: one block of the result over one block of the inner
// dimension, from a's panel and b's as packing left them (pack.h), register
// tile by register tile, with the kernel the panels' values allow.
#pragma once

#include <cstddef>

#include "blocking.h"
#include "matrix.h"

// A product c = a x b under way.
struct Product {
    const Matrix *a;
    const Matrix *b;
    Matrix *c;
    const KernelPlan *plan; // the kernels, their tile and the blocks
    bool rowsInOneBlock;    // c's rows lie one after another (matrix.h)
};

// The largest magnitude among `count` packed values when every one of them is
// a whole number, otherwise infinity; infinity without looking where the
// context has no faster kernel for exact products.
double largestWholeMagnitude(const KernelContext &context, const double *values, size_t count);

// The kernel for panels of a and b whose values are whole numbers of at most
// these magnitudes (largestWholeMagnitude's): the exact one where every
// product of the two is exact.
MicroKernel kernelFor(const KernelContext &context, double largestA, double largestB);

// The tiles of one block of the result, rows [row0, row0 + rows) and columns
// [col0, col0 + cols), over one block of the inner dimension: a holds the
// block's rows packed (depth values per row), b its columns. With
// `accumulate` the products add to what c holds, otherwise they replace it.
void multiplyPanels(const Product &p, MicroKernel kernel, size_t depth, const double *a, const double *b,
                    size_t row0, size_t rows, size_t col0, size_t cols, bool accumulate);
