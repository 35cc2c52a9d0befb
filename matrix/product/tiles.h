// The tiles one below another that a micro-kernel computes against one
// sliver of b, for kernels written one tile at a time.
#pragma once

#include <cstddef>

// Runs tile(a, c) for each of `tiles` tiles of rows x cols: a moves on by a
// tile's packed sliver, c by the tile's rows. A tile starts by reading its
// part of the result, which is rarely in cache: the next tile's is asked for
// first.
template <size_t rows, size_t cols, class Tile>
inline __attribute__((always_inline)) void forEachTile(size_t depth, const double *a, double *c, size_t ldc,
                                                       size_t tiles, Tile tile) {
    for (size_t t = 0; t < tiles; ++t, a += rows * depth, c += rows * ldc) {
        if (t + 1 < tiles)
            for (size_t i = rows; i < 2 * rows; ++i) {
                __builtin_prefetch(c + i * ldc, 1);
                __builtin_prefetch(c + i * ldc + cols - 1, 1);
            }
        tile(a, c);
    }
}

// A micro-kernel (microkernel.h) made of tile(depth, a, b, c, ldc,
// accumulate), which computes one tile of rows x cols.
template <size_t rows, size_t cols, auto tile>
void eachTile(size_t depth, const double *a, const double *b, double *c, size_t ldc, size_t tiles,
              bool accumulate) {
    forEachTile<rows, cols>(depth, a, c, ldc, tiles, [&](const double *tileA, double *tileC) {
        tile(depth, tileA, b, tileC, ldc, accumulate);
    });
}
