// The micro-kernels: one register tile of the product, kernelRows x kernelCols.
#pragma once

#include <cstddef>

// c[i][j] (rows c[0..kernelRows), columns 0..kernelCols) gets, for k from 0 to
// depth-1 in turn, the product a[k*kernelRows + i] * b[k*kernelCols + j]
// rounded and then added. With `accumulate` unset the sums start from +0.0,
// otherwise from c's values. a and b are packed slivers.
using MicroKernel = void (*)(size_t depth, const double *a, const double *b, double *const *c,
                             bool accumulate);

void microKernelPortable(size_t depth, const double *a, const double *b, double *const *c,
                         bool accumulate);

#if defined(__x86_64__)
#define MATRIX_HAVE_AVX2_KERNEL 1
void microKernelAvx2(size_t depth, const double *a, const double *b, double *const *c, bool accumulate);
#endif
