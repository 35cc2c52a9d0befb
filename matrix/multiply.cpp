#include "multiply.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cpu.h"
#include "cpu_count.h"
#include "failure.h"
#include "memory_blocks.h"
#include "microkernel.h"
#include "workers.h"

namespace {

struct Product {
    const Matrix *a;
    const Matrix *b;
    Matrix *c;
    MicroKernel kernel;
    bool rowsInOneBlock; // c's rows lie one after another (matrix.h)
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

// A register tile at (row, col) of the result with only h x w of it inside
// the matrix runs in a scratch tile and copies its part, so that the kernel
// itself never sees an edge.
void runEdgeTile(const Product &p, size_t depth, const double *a, const double *b, size_t row, size_t col,
                 size_t h, size_t w, bool accumulate) {
    double edge[kernelRows * kernelCols];
    if (accumulate)
        for (size_t i = 0; i < h; ++i)
            for (size_t j = 0; j < w; ++j) edge[i * kernelCols + j] = p.c->values[row + i][col + j];
    p.kernel(depth, a, b, edge, kernelCols, 1, accumulate);
    for (size_t i = 0; i < h; ++i)
        for (size_t j = 0; j < w; ++j) p.c->values[row + i][col + j] = edge[i * kernelCols + j];
}

// The tiles of one block of the result, rows [row0, row0 + rows) and columns
// [col0, col0 + cols), over one block of the inner dimension: a holds the
// block's rows packed (depth values per row), b its columns. Where the
// result's rows lie one after another, as matrix_alloc lays them out, whole
// tiles go to the kernel by their first row and the row length; otherwise
// every tile goes through the scratch tile, row by row.
void multiplyPanels(const Product &p, size_t depth, const double *a, const double *b, size_t row0, size_t rows,
                    size_t col0, size_t cols, bool accumulate) {
    const size_t ldc = p.c->cols;
    const size_t wholeTiles = rows / kernelRows;
    for (size_t jr = 0; jr < cols; jr += kernelCols) {
        const size_t w = std::min(kernelCols, cols - jr);
        const double *sliver = b + jr * depth;
        size_t ir = 0;
        if (w == kernelCols && p.rowsInOneBlock) {
            p.kernel(depth, a, sliver, p.c->values[row0] + col0 + jr, ldc, wholeTiles, accumulate);
            ir = wholeTiles * kernelRows;
        }
        for (; ir < rows; ir += kernelRows)
            runEdgeTile(p, depth, a + ir * depth, sliver, row0 + ir, col0 + jr, std::min(kernelRows, rows - ir), w,
                        accumulate);
    }
}

// The product's rows [row0, row0 + m) on the calling thread. The blocks of
// the inner dimension run in increasing order, and each but the first adds to
// what the ones before it left in the result.
void multiplyAlone(const Product &p, size_t row0, size_t m) {
    const size_t n = p.c->cols, depthAll = p.a->cols;
    double *packedB = allocateDoubles(blockDepth * roundUp(std::min(blockCols, n), kernelCols));
    double *packedA = allocateDoubles(blockDepth * roundUp(std::min(blockRows, m), kernelRows));
    for (size_t jc = 0; jc < n; jc += blockCols) {
        size_t nc = std::min(blockCols, n - jc);
        for (size_t pc = 0; pc < depthAll; pc += blockDepth) {
            size_t kc = std::min(blockDepth, depthAll - pc);
            packB(p.b, pc, kc, jc, nc, packedB);
            for (size_t ic = row0; ic < row0 + m; ic += blockRows) {
                size_t mc = std::min(blockRows, row0 + m - ic);
                packA(p.a, ic, mc, pc, kc, packedA);
                multiplyPanels(p, kc, packedA, packedB, ic, mc, jc, nc, pc > 0);
            }
        }
    }
    free(packedA);
    free(packedB);
}

// The product on several threads. The work is cut into steps, one for each
// block of columns and block of the inner dimension, in the order in which
// the values gather their products. Each step's panels of a and b are packed
// once into buffers all threads share, and its blocks of the result are taken
// from a common counter, so a thread on a busy core simply takes fewer of
// them. Nothing of a step starts before everything of the step before it is
// done: each value still gathers its products in increasing k. The panels of
// the next step are packed during the current one, into the other of two
// buffers.
//
// Phase 0 packs step 0; phase p (1..steps) packs step p, if there is one,
// and computes step p - 1. Tasks are numbered through all phases in order.
// The rows are those of one band of the result, rows [row0, row0 + m).
struct Shared {
    Product p;
    size_t row0, m, n, depthAll;
    size_t depthSteps, steps;
    size_t itemRows, itemCols; // one block of the result, and one packing task
    double *packedA[2], *packedB[2];
    std::atomic<size_t> next{0};
    Progress completed;
};

struct Step {
    size_t jc, nc, pc, kc;
};

// The smallest block of the result that a thread takes.
constexpr size_t smallestBlockRows = 24, smallestBlockCols = 64;

Step stepAt(const Shared &w, size_t s) {
    Step step;
    step.jc = s / w.depthSteps * blockCols;
    step.nc = std::min(blockCols, w.n - step.jc);
    step.pc = s % w.depthSteps * blockDepth;
    step.kc = std::min(blockDepth, w.depthAll - step.pc);
    return step;
}

size_t rowItems(const Shared &w) { return (w.m + w.itemRows - 1) / w.itemRows; }
size_t colItems(const Shared &w, const Step &step) { return (step.nc + w.itemCols - 1) / w.itemCols; }

size_t packTasks(const Shared &w, size_t phase) {
    return phase < w.steps ? rowItems(w) + colItems(w, stepAt(w, phase)) : 0;
}

size_t tasksOf(const Shared &w, size_t phase) {
    size_t computes = phase > 0 ? rowItems(w) * colItems(w, stepAt(w, phase - 1)) : 0;
    return packTasks(w, phase) + computes;
}

void runTask(Shared &w, size_t phase, size_t task) {
    size_t packs = packTasks(w, phase);
    if (task < packs) {
        Step step = stepAt(w, phase);
        double *a = w.packedA[phase % 2], *b = w.packedB[phase % 2];
        size_t rowTasks = rowItems(w);
        if (task < rowTasks) {
            size_t r0 = task * w.itemRows;
            packA(w.p.a, w.row0 + r0, std::min(w.itemRows, w.m - r0), step.pc, step.kc, a + r0 * step.kc);
        } else {
            size_t c0 = (task - rowTasks) * w.itemCols;
            packB(w.p.b, step.pc, step.kc, step.jc + c0, std::min(w.itemCols, step.nc - c0), b + c0 * step.kc);
        }
        return;
    }
    task -= packs;
    Step step = stepAt(w, phase - 1);
    const double *a = w.packedA[(phase - 1) % 2], *b = w.packedB[(phase - 1) % 2];
    size_t cols = colItems(w, step);
    size_t r0 = task / cols * w.itemRows, c0 = task % cols * w.itemCols;
    multiplyPanels(w.p, step.kc, a + r0 * step.kc, b + c0 * step.kc, w.row0 + r0, std::min(w.itemRows, w.m - r0),
                   step.jc + c0, std::min(w.itemCols, step.nc - c0), step.pc > 0);
}

void work(Shared &w) {
    size_t phase = 0, phaseStart = 0, phaseEnd = tasksOf(w, 0);
    for (;;) {
        size_t task = w.next.fetch_add(1, std::memory_order_relaxed);
        while (task >= phaseEnd && phase <= w.steps) {
            ++phase;
            phaseStart = phaseEnd;
            phaseEnd += tasksOf(w, phase);
        }
        if (phase > w.steps) return;
        waitUntil(w.completed, phaseStart);
        runTask(w, phase, task - phaseStart);
        advance(w.completed);
    }
}

// Returns false, having done nothing, when memory for the shared panels
// can't be had.
bool multiplyShared(const Product &p, size_t row0, size_t rows, unsigned threads) {
    Shared w;
    w.p = p;
    w.row0 = row0;
    w.m = rows;
    w.n = p.c->cols;
    w.depthAll = p.a->cols;
    w.depthSteps = (w.depthAll + blockDepth - 1) / blockDepth;
    w.steps = (w.n + blockCols - 1) / blockCols * w.depthSteps;
    // Blocks small enough that every thread takes several in each step, so
    // that the last ones to finish leave the others little time to wait.
    w.itemRows = 96;
    w.itemCols = 512;
    Step first = stepAt(w, 0);
    while (rowItems(w) * colItems(w, first) < 8 * size_t(threads)) {
        if (w.itemCols > smallestBlockCols)
            w.itemCols /= 2;
        else if (w.itemRows > smallestBlockRows)
            w.itemRows /= 2;
        else
            break;
    }
    // With one step there is nothing to pack during it: one buffer serves.
    const size_t buffers = w.steps > 1 ? 2 : 1;
    const size_t depth = std::min(blockDepth, w.depthAll);
    bool allocated = true;
    for (size_t i = 0; i < 2; ++i) {
        w.packedA[i] = w.packedB[i] = nullptr;
        if (i >= buffers) continue;
        w.packedA[i] = static_cast<double *>(allocateBlock(roundUp(w.m, kernelRows) * depth * sizeof(double)));
        w.packedB[i] =
            static_cast<double *>(allocateBlock(depth * roundUp(std::min(blockCols, w.n), kernelCols) * sizeof(double)));
        allocated = allocated && w.packedA[i] && w.packedB[i];
    }
    if (allocated) {
        if (buffers == 1) w.packedA[1] = w.packedA[0], w.packedB[1] = w.packedB[0];
        runWorkers(threads, [&](unsigned, unsigned) { work(w); });
    }
    for (size_t i = 0; i < buffers; ++i) {
        free(w.packedA[i]);
        free(w.packedB[i]);
    }
    return allocated;
}

// The product on several threads, a band of rows at a time: the shared
// panels of a tall a would otherwise take as much memory as a itself.
void multiplyInBands(const Product &p, unsigned threads) {
    const size_t m = p.c->rows;
    for (size_t row0 = 0; row0 < m; row0 += bandRows) {
        const size_t rows = std::min(bandRows, m - row0);
        // Without memory for panels that all threads share, the calling
        // thread goes on alone with its own small ones.
        if (!multiplyShared(p, row0, rows, threads)) multiplyAlone(p, row0, rows);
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
    Product p{a, b, c, chooseKernel(kernel), matrix_rows_are_one_block(c)};
    if (threads <= 1)
        multiplyAlone(p, 0, m);
    else
        multiplyInBands(p, threads);
}

unsigned workersForProduct(size_t rows, size_t cols, size_t depth) {
    // Below a few million multiply-adds a thread costs more than it saves.
    const double work = double(rows) * double(cols) * double(depth);
    const double workPerThread = 4e6;
    unsigned threads = unsigned(std::clamp(work / workPerThread, 1.0, double(usableCpus())));
    // Nor more threads than a step has blocks: a long inner dimension over a
    // small result makes many steps of few blocks, which run one after another.
    const size_t blocks = (rows + smallestBlockRows - 1) / smallestBlockRows *
                          ((std::min<size_t>(cols, blockCols) + smallestBlockCols - 1) / smallestBlockCols);
    return unsigned(std::clamp<size_t>(std::min<size_t>(threads, blocks), 1, 256));
}
