// The micro-kernels: each computes register tiles of the product, of its own
// shape (context.h has what each kernel brings to the product).
#pragma once

#include <cstddef>

#include "instruction_sets.h"

// Computes `tiles` register tiles, one below the other, against one packed
// sliver of b. In a kernel of R x C tiles, tile t's
// c[(t*R + i)*ldc + j] (i < R, j < C) gets, for k from 0 to depth-1 in turn,
// the product a[(t*depth + k)*R + i] * b[k*C + j] rounded and then added.
// With `accumulate` unset the sums start from +0.0, otherwise from c's
// values. a holds the tiles' packed slivers one after another.
using MicroKernel = void (*)(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                             bool accumulate);

// The portable kernel, in plain C++ (microkernel_portable.cpp says what the
// compilers make of it), and the AVX2 kernels share a 6 x 8 tile.
constexpr size_t portableTileRows = 6, portableTileCols = 8;
void microKernelPortable(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                         bool accumulate);

#if defined(MATRIX_HAVE_AVX2)
constexpr size_t avx2TileRows = 6, avx2TileCols = 8;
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

#if defined(MATRIX_HAVE_AVX512)
// The AVX-512 kernels, for CPUs with AVX512F (which have FMA3): a 12 x 16
// tile, separate and fused as the AVX2 pair.
constexpr size_t avx512TileRows = 12, avx512TileCols = 16;
void microKernelAvx512(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                       bool accumulate);
void microKernelAvx512Fused(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                            bool accumulate);
#endif

#if defined(MATRIX_HAVE_NEON)
// NEON is part of the architecture: every aarch64 CPU runs these.
// A 6 x 8 tile, each product rounded and then added (fmul, fadd), and the
// same tile fused (fmla), which gives those bits only where every product
// is exact.
constexpr size_t neonTileRows = 6, neonTileCols = 8;
void microKernelNeon(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                     bool accumulate);
void microKernelNeonFused(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
                          bool accumulate);
// As largestWholeMagnitudeAvx2, two values at a time.
double largestWholeMagnitudeNeon(const double *values, size_t count);
#endif
