#include "multiply.h"

#include <algorithm>
#include <cstdint>

#include "ceil_div.h"
#include "macro_kernel.h"
#include "memory_blocks.h"
#include "progress.h"
#include "single_thread.h"
#include "workers.h"

namespace {

// Below this many multiply-adds a second thread costs a product more than it
// saves: workersForProduct gives it one.
constexpr uint64_t secondWorkerAt = 8000000;

uint64_t multiplyAddsOf(size_t rows, size_t cols, size_t depth) {
    uint64_t multiplyAdds;
    return __builtin_mul_overflow(uint64_t(rows) * cols, uint64_t(depth), &multiplyAdds) ? UINT64_MAX : multiplyAdds;
}

// The product on several threads, a group of rows at a time (the plan's
// groupRows), each computed as one band: the shared panels of a tall a would
// otherwise take as much memory as a itself.
void multiplyInRowGroups(const Product &p, unsigned threads) {
    const size_t m = p.c->rows;
    for (size_t row0 = 0; row0 < m; row0 += p.plan->groupRows) {
        const size_t end = std::min(row0 + p.plan->groupRows, m);
        // Without memory for panels that all threads share, the calling
        // thread goes on alone with its own small ones.
        if (!multiplyBands(p, threads, row0, &end, 1, BPanels::packedByEachBand, nullptr, nullptr, nullptr))
            multiplyAlone(p, row0, end - row0);
    }
}

// The plan a product runs: the one asked for, or the best. A product of one
// portable tile or less takes the portable kernel, the same bits, without
// asking the CPU what it has; one of fewer multiply-adds than a second
// worker is worth (secondWorkerAt, whatever the threads it is given), the
// best kernel with the blocks of the caches it assumes, without asking the
// CPU for its caches (CPUID's leaves, some microseconds each in a virtual
// machine, cost more than such a product's blocks could save). Its blocks
// then hold it whole, or near enough.
const KernelPlan oneTilePlan = planFor(Kernel::portable, CacheSizes{});

const KernelPlan *planOf(const KernelPlan *asked, const Matrix *a, const Matrix *c) {
    if (asked) return asked;
    if (c->rows <= portableTileRows && c->cols <= portableTileCols) return &oneTilePlan;
    if (multiplyAddsOf(c->rows, c->cols, a->cols) < secondWorkerAt) return &bestKernelPlanForAssumedCaches();
    return &bestKernelPlan();
}

// Whether m's rows lie one after another within each band, the bands
// ending at bandEnds[0 .. bands), as matrix_alloc lays out all of them in
// one band, and a printed product each band of its own.
bool rowsAreOneBlockInBands(const Matrix *m, const size_t *bandEnds, size_t bands) {
    for (size_t k = 0, i = 1; k < bands; i = bandEnds[k++] + 1)
        for (; i < bandEnds[k] && m->cols > 0; ++i)
            if (m->values[i] != m->values[i - 1] + m->cols) return false;
    return true;
}

// The product c = a x b about to be computed in the given bands, with its
// kernels, and the progress line told of its multiply-adds.
Product startProduct(const Matrix *a, const Matrix *b, Matrix *c, const KernelPlan *plan, const size_t *bandEnds,
                     size_t bands) {
    Product p{a, b, c, planOf(plan, a, c), rowsAreOneBlockInBands(c, bandEnds, bands)};
    progressPhase(ProgressPhase::multiplying, uint64_t(c->rows) * c->cols * a->cols);
    return p;
}

// c's rows [row0, row1) set to +0.0: a product whose inner dimension is empty.
void fillWithZeros(Matrix *c, size_t row0, size_t row1) {
    for (size_t i = row0; i < row1; ++i) std::fill(c->values[i], c->values[i] + c->cols, 0.0);
}

// Whether any row of m lies in [begin, end).
bool hasRowsIn(const Matrix *m, const double *begin, const double *end) {
    for (size_t i = 0; i < m->rows; ++i)
        if (m->values[i] < end && m->values[i] + m->cols > begin) return true;
    return false;
}

} // namespace

void multiplyIntoWith(const Matrix *a, const Matrix *b, Matrix *c, unsigned threads, const KernelPlan *plan) {
    const size_t m = c->rows, n = c->cols;
    if (m == 0 || n == 0) return;
    if (a->cols == 0) {
        fillWithZeros(c, 0, m);
        return;
    }
    const size_t all = m;
    const Product p = startProduct(a, b, c, plan, &all, 1);
    if (threads <= 1) { // not a band on one worker: single_thread.h says why
        multiplyAlone(p, 0, m);
        return;
    }
    // The result's pages, like the panels', before the first step.
    if (p.rowsInOneBlock) {
        void *const block[] = {c->values[0]};
        const size_t bytes[] = {m * n * sizeof(double)};
        faultInBlocks(block, bytes, 1, threads);
    }
    multiplyInRowGroups(p, threads);
}

bool rowsAreOneBlock(const Matrix *m) {
    const size_t all = m->rows;
    return rowsAreOneBlockInBands(m, &all, 1);
}

bool packsBInPlace(const Matrix *a, const Matrix *b, const Matrix *c) {
    // Step s's panel of b, b's rows of the step in slivers, is then as long
    // as those rows, and can lie where they do.
    const KernelPlan &plan = *planOf(nullptr, a, c);
    if (b->cols == 0 || b->cols > plan.blockCols || b->cols % plan.tileCols != 0 || !rowsAreOneBlock(b)) return false;
    const double *begin = b->values[0], *end = begin + size_t(b->rows) * b->cols;
    return !hasRowsIn(a, begin, end) && !hasRowsIn(c, begin, end);
}

bool multiplyIntoInBands(const Matrix *a, Matrix *b, Matrix *c, unsigned threads, const size_t *bandEnds,
                         size_t bands, BandDone done, BandFill fill, void *context) {
    if (c->cols == 0 || a->cols == 0) {
        for (size_t k = 0, row0 = 0; k < bands; row0 = bandEnds[k++]) {
            fillWithZeros(c, row0, bandEnds[k]);
            if (!done(context, bandEnds[k])) break;
        }
        return true;
    }
    const Product p = startProduct(a, b, c, nullptr, bandEnds, bands);
    const BPanels bPanels = packsBInPlace(a, b, c) ? BPanels::packedOntoB : BPanels::packedByEachBand;
    return multiplyBands(p, std::max(threads, 1u), 0, bandEnds, bands, bPanels, done, fill, context);
}

unsigned workersForProduct(size_t rows, size_t cols, size_t depth) {
    // Below a few million multiply-adds per thread a thread costs more than
    // it saves: a second thread from 8 million, one more for each 4 million.
    const uint64_t multiplyAdds = multiplyAddsOf(rows, cols, depth);
    if (multiplyAdds < secondWorkerAt) return 1; // without asking the CPU for its caches
    // Nor more threads than a step has blocks: a long inner dimension over a
    // small result makes many steps of few blocks, which run one after another.
    const KernelPlan &plan = bestKernelPlan();
    const size_t blocks = ceilDiv(rows, plan.smallestThreadBlockRows) *
                          ceilDiv(std::min<size_t>(cols, plan.blockCols), plan.smallestThreadBlockCols);
    return workersFor({.units = multiplyAdds, .secondWorkerAt = secondWorkerAt, .perWorker = 4000000, .pieces = blocks});
}
