// The micro-kernels: one register tile of the product, kernelRows x kernelCols.
#pragma once

#include <cstddef>

// The register tile: kernelRows x kernelCols values of the result, which the
// AVX2 kernel holds in twelve registers of four doubles.
constexpr size_t kernelRows = 6;
constexpr size_t kernelCols = 8;

// Computes `tiles` register tiles, one below the other, against one packed
// sliver of b. In tile t, c[(t*kernelRows + i)*ldc + j] (i < kernelRows,
// j < kernelCols) gets, for k from 0 to depth-1 in turn, the product
// a[(t*depth + k)*kernelRows + i] * b[k*kernelCols + j] rounded and then
// added. With `accumulate` unset the sums start from +0.0, otherwise from c's
// values. a holds the tiles' packed slivers one after another.
using MicroKernel = void (*)(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                             bool accumulate);

void microKernelPortable(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                         bool accumulate);

#if defined(__x86_64__)
#define MATRIX_HAVE_AVX2_KERNEL 1
void microKernelAvx2(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                     bool accumulate);
// The same tile with each product and its sum in one fused multiply-add, for
// CPUs with FMA3. It rounds a product only with its sum, so it gives the
// bits above only where every product a[..] * b[..] is exact.
void microKernelAvx2Fused(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                          bool accumulate);
// The largest magnitude among `count` values when every one of them is a
// whole number, otherwise infinity: how the product learns that a panel's
// products are exact.
double largestWholeMagnitudeAvx2(const double *values, size_t count);
#endif
