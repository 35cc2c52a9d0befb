/*
 * Copies blocks of a and b into contiguous slivers in the order microKernelPortable reads them:
 * for each k, one tile's rows of a or columns of b. A short last sliver is padded with zeros, so
 * out needs room for whole slivers. Full slivers go to the context's routines, short ones to the
 * scalar loops.
 */
#include "pack.h"

#include <algorithm>

void packA(const KernelContext &context, const Matrix *a, size_t i0, size_t height, size_t p0, size_t depth,
           double *out) {
    const size_t sliver = context.tileRows;
    for (size_t is = 0; is < height; is += sliver, out += sliver * depth) {
        const size_t h = std::min(sliver, height - is);
        const double *rows[maxTileRows];
        for (size_t i = 0; i < h; ++i) rows[i] = a->values[i0 + is + i] + p0;
        size_t k = 0;
        // Only h row pointers are set, so a short sliver must skip the routine, which may also
        // stop before depth: the loop below goes on from its k.
        if (h == sliver && context.packSliverOfA) k = context.packSliverOfA(rows, sliver, depth, out);
        for (; k < depth; ++k) {
            size_t i = 0;
            for (; i < h; ++i) out[k * sliver + i] = rows[i][k];
            for (; i < sliver; ++i) out[k * sliver + i] = 0.0;
        }
    }
}

void packB(const KernelContext &context, const Matrix *b, size_t p0, size_t depth, size_t j0, size_t width,
           double *out) {
    const size_t sliver = context.tileCols;
    for (size_t js = 0; js < width; js += sliver, out += sliver * depth) {
        const size_t w = std::min(sliver, width - js);
        if (w == sliver) {
            context.packSliverOfB(b->values + p0, j0 + js, depth, out);
            continue;
        }
        for (size_t k = 0; k < depth; ++k) {
            const double *row = b->values[p0 + k] + j0 + js;
            double *to = out + k * sliver;
            size_t j = 0;
            for (; j < w; ++j) to[j] = row[j];
            for (; j < sliver; ++j) to[j] = 0.0;
        }
    }
}
