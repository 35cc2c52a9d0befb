#include "multiply.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "ceil_div.h"
#include "cpu.h"
#include "failure.h"
#include "memory_blocks.h"
#include "microkernel.h"
#include "pack.h"
#include "progress.h"
#include "step_tasks.h"
#include "workers.h"

namespace {

// Below this many multiply-adds a product runs on one thread.
constexpr uint64_t secondWorkerAt = 8000000;

uint64_t multiplyAddsOf(size_t rows, size_t cols, size_t depth) {
    uint64_t multiplyAdds;
    return __builtin_mul_overflow(uint64_t(rows) * cols, uint64_t(depth), &multiplyAdds) ? UINT64_MAX : multiplyAdds;
}

struct Product {
    const Matrix *a;
    const Matrix *b;
    double *bMayHoldPanels; // b's values, where they may hold its packed panels (packsBInPlace); else null
    Matrix *c;
    const KernelPlan *plan; // the kernels, their tile and the blocks
    bool rowsInOneBlock;     // c's rows lie one after another (matrix.h)
};


double *allocateDoubles(size_t count) {
    double *p = static_cast<double *>(allocateBlock(count * sizeof(double)));
    if (!p) dieOutOfMemory();
    return p;
}

// The largest magnitude among `count` packed values when every one of them is
// a whole number, otherwise infinity; infinity without looking where there is
// no faster kernel for exact products.
double largestWholeMagnitude(const Product &p, const double *values, size_t count) {
    return p.plan->largestWhole ? p.plan->largestWhole(values, count) : HUGE_VAL;
}

// The kernel for panels of a and b whose values are whole numbers of at most
// these magnitudes (or infinity). The product of two whole numbers is exact
// when it is below 2^53, where a double still holds every whole number; a
// product of the two largest that reaches 2^53 (or an infinity, or NaN from
// infinity times zero) leaves the general kernel.
MicroKernel kernelFor(const Product &p, double largestA, double largestB) {
    return largestA * largestB < 0x1p53 ? p.plan->exact : p.plan->general;
}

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

// The tiles of one block of the result, rows [row0, row0 + rows) and columns
// [col0, col0 + cols), over one block of the inner dimension: a holds the
// block's rows packed (depth values per row), b its columns. Where the
// result's rows lie one after another, as matrix_alloc lays them out, whole
// tiles go to the kernel by their first row and the row length; otherwise
// every tile goes through the scratch tile, row by row.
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

// The product's rows [row0, row0 + m) on the calling thread. The blocks of
// the inner dimension run in increasing order, and each but the first adds to
// what the ones before it left in the result.
void multiplyAlone(const Product &p, size_t row0, size_t m) {
    const KernelPlan &plan = *p.plan;
    const size_t n = p.c->cols, depthAll = p.a->cols;
    const size_t packedBCount = plan.blockDepth * roundUp(std::min(plan.blockCols, n), plan.tileCols);
    const size_t packedACount = plan.blockDepth * roundUp(std::min(plan.blockRows, m), plan.tileRows);
    double *packedB = allocateDoubles(packedBCount);
    double *packedA = allocateDoubles(packedACount);
    for (size_t jc = 0; jc < n; jc += plan.blockCols) {
        size_t nc = std::min(plan.blockCols, n - jc);
        for (size_t pc = 0; pc < depthAll; pc += plan.blockDepth) {
            size_t kc = std::min(plan.blockDepth, depthAll - pc);
            packB(plan, p.b, pc, kc, jc, nc, packedB);
            const double largestB = largestWholeMagnitude(p, packedB, kc * roundUp(nc, plan.tileCols));
            for (size_t ic = row0; ic < row0 + m; ic += plan.blockRows) {
                size_t mc = std::min(plan.blockRows, row0 + m - ic);
                packA(plan, p.a, ic, mc, pc, kc, packedA);
                const double largestA = largestWholeMagnitude(p, packedA, kc * roundUp(mc, plan.tileRows));
                multiplyPanels(p, kernelFor(p, largestA, largestB), kc, packedA, packedB, ic, mc, jc, nc, pc > 0);
            }
        }
    }
    releaseBlock(packedA, packedACount * sizeof(double));
    releaseBlock(packedB, packedBCount * sizeof(double));
}

// The product of one band of the result's rows on several threads.
//
// The work is cut into steps, one for each block of columns and block of the
// inner dimension, in the order in which the values gather their products.
// A step packs its panels of a and b into buffers that all threads share,
// then computes its blocks of the result. Each thread has its own blocks of
// each step, the same every step (step_tasks.h), and once it has done them
// takes what is left of the others': a thread on a busy core simply does
// fewer of them.
// Nothing of a step is computed before everything of the step before it is
// done: each value still gathers its products in increasing k.
//
// The packing of the next step overlaps the computing of this one: the
// schedule is a table of phases, phase p packing step p (while there is
// one) and computing step p - 1, and step s uses the panels of set s % 2.
// Tasks are numbered through all phases; a phase starts once every task of
// the phases before it is done.
struct Step {
    size_t jc, nc, pc, kc; // columns [jc, jc + nc), inner dimension [pc, pc + kc)
};

struct Panels {
    double *a, *b;
};

struct Phase {
    size_t firstTask;
    PhaseTasks tasks;
    // The largest magnitudes that the packing of step p found in a's panel
    // and in b's (largestWholeMagnitude), from which its computing chooses
    // the kernel.
    std::atomic<double> largestA{0.0}, largestB{0.0};
};
static_assert(std::is_trivially_destructible_v<Phase>, "phases are freed without being destroyed");

struct Band {
    Product p;
    size_t row0, rows;         // the band: the result's rows [row0, row0 + rows)
    size_t cols, depth;        // the result's columns, and the inner dimension
    size_t depthSteps, steps;  // blocks of the inner dimension, and steps in all
    size_t taskRows, taskCols; // one block of the result that a thread takes
    Panels panels[2];
    Phase *phases; // steps + 1 of them
    // Where b is packed in place for all bands (packsBInPlace): b's own
    // values, step s's panel of b on b's rows of that step, and each step's
    // largest magnitude in it. The first band packs into the sets and copies
    // each step's panel there once the step is packed; the others pack no b.
    // Null where each band packs its own into the sets.
    double *bInPlace = nullptr;
    std::atomic<double> *largestBInPlace = nullptr;
    bool packsB = true; // this band packs its steps' panels of b
    // Other work for a thread that would wait: null, or a piece of it done,
    // false once none is left.
    BandFill fill = nullptr;
    void *fillContext = nullptr;
    // Each worker has its own tasks of each phase (step_tasks.h), which it
    // takes from the front of their list, and once none is left, the
    // others' from the backs of theirs. Per phase and worker (`slots` of them
    // a phase, at least the workers), how many were taken from the front (the
    // low 32 bits: a phase has far fewer tasks) and from the back.
    std::atomic<uint64_t> *taken = nullptr;
    unsigned slots = 0;
    GrowingCount tasksDone;
};

Step stepAt(const Band &band, size_t s) {
    Step step;
    const KernelPlan &plan = *band.p.plan;
    step.jc = s / band.depthSteps * plan.blockCols;
    step.nc = std::min(plan.blockCols, band.cols - step.jc);
    step.pc = s % band.depthSteps * plan.blockDepth;
    step.kc = std::min(plan.blockDepth, band.depth - step.pc);
    return step;
}

Panels panelsOf(const Band &band, size_t step) {
    Panels panels = band.panels[step % 2];
    if (band.bInPlace && !band.packsB) panels.b = band.bInPlace + stepAt(band, step).pc * band.cols;
    return panels;
}

std::atomic<double> &largestBOf(Band &band, size_t step) {
    return band.bInPlace ? band.largestBInPlace[step] : band.phases[step].largestB;
}
size_t rowBlocks(const Band &band) { return ceilDiv(band.rows, band.taskRows); }
size_t colBlocks(const Band &band, const Step &step) { return ceilDiv(step.nc, band.taskCols); }

void buildPhases(Band &band) {
    size_t task = 0;
    for (size_t p = 0; p <= band.steps; ++p) {
        Phase &phase = band.phases[p];
        phase.firstTask = task;
        PhaseTasks &tasks = phase.tasks;
        tasks.blockRows = rowBlocks(band);
        tasks.taskRows = band.taskRows, tasks.taskCols = band.taskCols;
        tasks.blocksPerRow = p > 0 ? colBlocks(band, stepAt(band, p - 1)) : 0;
        tasks.nextBlocksPerRow = p < band.steps ? colBlocks(band, stepAt(band, p)) : 0;
        tasks.packsA = p < band.steps;
        tasks.packsB = p < band.steps && band.packsB;
        tasks.copiesB = p > 0 && band.packsB && band.bInPlace;
        task += tasks.packsOfA() + tasks.packsOfB() + tasks.copies() + tasks.computes();
    }
}

void raiseTo(std::atomic<double> &largest, double value) {
    double seen = largest.load(std::memory_order_relaxed);
    while (seen < value && !largest.compare_exchange_weak(seen, value, std::memory_order_relaxed)) {
    }
}

// Step s's panel of a, one block row.
void packATask(Band &band, size_t s, size_t task) {
    const Step step = stepAt(band, s);
    const size_t r0 = task * band.taskRows, rows = std::min(band.taskRows, band.rows - r0);
    double *out = panelsOf(band, s).a + r0 * step.kc;
    packA(*band.p.plan, band.p.a, band.row0 + r0, rows, step.pc, step.kc, out);
    raiseTo(band.phases[s].largestA, largestWholeMagnitude(band.p, out, step.kc * roundUp(rows, band.p.plan->tileRows)));
}

// Step s's panel of b, one block column.
void packBTask(Band &band, size_t s, size_t task) {
    const Step step = stepAt(band, s);
    const size_t c0 = task * band.taskCols, cols = std::min(band.taskCols, step.nc - c0);
    double *out = panelsOf(band, s).b + c0 * step.kc;
    packB(*band.p.plan, band.p.b, step.pc, step.kc, step.jc + c0, cols, out);
    raiseTo(largestBOf(band, s), largestWholeMagnitude(band.p, out, step.kc * roundUp(cols, band.p.plan->tileCols)));
}

// Step s's panel of b, packed and no longer read from b, copied onto b's
// rows of the step, one block column: the later bands' panel.
void copyTask(Band &band, size_t s, size_t task) {
    const Step step = stepAt(band, s);
    const size_t c0 = task * band.taskCols, cols = std::min(band.taskCols, step.nc - c0);
    std::memcpy(band.bInPlace + step.pc * band.cols + c0 * step.kc, panelsOf(band, s).b + c0 * step.kc,
                cols * step.kc * sizeof(double));
}

void computeTask(Band &band, size_t s, size_t task) {
    const Step step = stepAt(band, s);
    const Panels panels = panelsOf(band, s);
    const size_t perRow = colBlocks(band, step);
    const size_t r0 = task / perRow * band.taskRows, c0 = task % perRow * band.taskCols;
    // Complete: every task of phase s is done before phase s + 1 starts.
    const MicroKernel kernel = kernelFor(band.p, band.phases[s].largestA.load(std::memory_order_relaxed),
                                         largestBOf(band, s).load(std::memory_order_relaxed));
    multiplyPanels(band.p, kernel, step.kc, panels.a + r0 * step.kc, panels.b + c0 * step.kc, band.row0 + r0,
                   std::min(band.taskRows, band.rows - r0), step.jc + c0, std::min(band.taskCols, step.nc - c0),
                   step.pc > 0);
}

void runTask(Band &band, size_t p, StepTask task) {
    switch (task.kind) {
    case StepTaskKind::packA: return packATask(band, p, task.index);
    case StepTaskKind::packB: return packBTask(band, p, task.index);
    case StepTaskKind::copyB: return copyTask(band, p - 1, task.index);
    case StepTaskKind::compute: return computeTask(band, p - 1, task.index);
    }
}

// The next of worker `owner`'s own tasks of phase p (`list`), taken from the
// front of the list by the owner itself, from the back by another worker;
// false when none is left.
bool takeTask(Band &band, size_t p, unsigned owner, const OwnTasks &list, bool own, StepTask &task) {
    std::atomic<uint64_t> &taken = band.taken[p * band.slots + owner];
    uint64_t seen = taken.load(std::memory_order_relaxed);
    for (;;) {
        const size_t front = size_t(seen & 0xffffffffu), back = size_t(seen >> 32);
        if (front + back >= list.count) return false;
        if (taken.compare_exchange_weak(seen, seen + (own ? 1 : uint64_t(1) << 32), std::memory_order_relaxed)) {
            task = ownTaskAt(list, own ? front : list.count - 1 - back);
            return true;
        }
    }
}

// The band's other work, a piece at a time, while phase p waits for the
// phases before it, and there is other work. It is done before a task is
// taken, never while one is held: a piece that takes long (its pages faulted
// in from a slow source) then holds up no phase, only this thread.
void fillWhileWaiting(Band &band, size_t p) {
    while (band.tasksDone.value.load(std::memory_order_acquire) < band.phases[p].firstTask &&
           band.fill(band.fillContext)) {
    }
}

// Worker `worker`'s part: each phase in turn, once the phases before it are
// done, its own tasks of it, then what is left of the others'; then the
// other work until none is left of that either.
void takeTasks(Band &band, unsigned worker, unsigned workers) {
    for (size_t p = 0; p <= band.steps; ++p) {
        if (band.fill) fillWhileWaiting(band, p);
        waitUntil(band.tasksDone, band.phases[p].firstTask);
        for (unsigned k = 0; k < workers; ++k) {
            const unsigned owner = (worker + k) % workers;
            const OwnTasks list = ownTasksOf(band.phases[p].tasks, owner, workers);
            for (StepTask task; takeTask(band, p, owner, list, k == 0, task);) {
                runTask(band, p, task);
                advance(band.tasksDone);
            }
        }
    }
    if (band.fill)
        while (band.fill(band.fillContext)) {
        }
}

// Blocks small enough that every thread takes several in each step.
void sizeThreadBlocks(Band &band, unsigned threads) {
    const KernelPlan &plan = *band.p.plan;
    band.taskRows = plan.threadBlockRows;
    band.taskCols = plan.threadBlockCols;
    const Step first = stepAt(band, 0);
    while (rowBlocks(band) * colBlocks(band, first) < threadBlocksPerThread * size_t(threads)) {
        // Whole tiles, or one task's packed slivers would run into the next's.
        if (band.taskCols > plan.smallestThreadBlockCols)
            band.taskCols = std::max(roundUp(band.taskCols / 2, plan.tileCols), plan.smallestThreadBlockCols);
        else if (band.taskRows > plan.smallestThreadBlockRows)
            band.taskRows = std::max(roundUp(band.taskRows / 2, plan.tileRows), plan.smallestThreadBlockRows);
        else
            break;
    }
}

// The band of the product's rows [row0, row0 + rows): its steps.
void layOutBand(Band &band, const Product &p, size_t row0, size_t rows) {
    band.p = p;
    band.row0 = row0;
    band.rows = rows;
    band.cols = p.c->cols;
    band.depth = p.a->cols;
    band.depthSteps = ceilDiv(band.depth, p.plan->blockDepth);
    band.steps = ceilDiv(band.cols, p.plan->blockCols) * band.depthSteps;
}

// Computes a laid-out band whose panels and phases (steps + 1 of them) are
// in place, on `threads` threads.
void runBand(Band &band, unsigned threads) {
    for (size_t s = 0; s <= band.steps; ++s) new (&band.phases[s]) Phase; // its largest magnitudes start at 0
    for (size_t i = 0; i < (band.steps + 1) * band.slots; ++i) new (&band.taken[i]) std::atomic<uint64_t>(0);
    sizeThreadBlocks(band, threads);
    buildPhases(band);
    const unsigned workers =
        runWorkers(threads, [&](unsigned worker, unsigned workers) { takeTasks(band, worker, workers); });
    for (size_t s = 1; s <= band.steps; ++s) phaseRan(WorkPhase::productSteps, workers, band.phases[s].tasks.computes());
    if (band.fill) phaseRan(WorkPhase::productOtherWork, workers, UINT64_MAX);
}

// The bands of the product's rows from row0 that end at bandEnds[0 ..
// bands), one after another on `threads` threads, on panels taken once for
// all of them. done(context, rows), where not null, follows each band, rows
// [row0, rows) then final; false stops the product there. fill(context),
// where not null, is the threads' other work. Returns false, having done
// nothing, when memory for the panels can't be had.
bool multiplyBands(const Product &p, unsigned threads, size_t row0, const size_t *bandEnds, size_t bands,
                   BandDone done, BandFill fill, void *context) {
    const KernelPlan &plan = *p.plan;
    const size_t n = p.c->cols, depthAll = p.a->cols;
    const size_t steps = ceilDiv(n, plan.blockCols) * ceilDiv(depthAll, plan.blockDepth);
    // With one step there is nothing to pack during it: one set serves.
    const size_t sets = steps > 1 ? 2 : 1;
    const size_t depth = std::min(plan.blockDepth, depthAll);
    const size_t tallest = tallestBand(row0, bandEnds, bands);
    const size_t panelABytes = roundUp(tallest, plan.tileRows) * depth * sizeof(double);
    const size_t panelBBytes = depth * roundUp(std::min(plan.blockCols, n), plan.tileCols) * sizeof(double);
    Panels panels[2] = {};
    bool allocated = true;
    for (size_t i = 0; i < sets; ++i) {
        panels[i].a = static_cast<double *>(allocateBlock(panelABytes));
        panels[i].b = static_cast<double *>(allocateBlock(panelBBytes));
        allocated = allocated && panels[i].a && panels[i].b;
    }
    Phase *phases = static_cast<Phase *>(malloc((steps + 1) * sizeof(Phase)));
    const unsigned slots = std::max(threads, 1u); // runWorkers runs no more workers
    auto *taken = static_cast<std::atomic<uint64_t> *>(malloc((steps + 1) * slots * sizeof(std::atomic<uint64_t>)));
    allocated = allocated && phases && taken;
    // Without memory for the magnitudes, each band packs its own panels of b.
    std::atomic<double> *largestInPlace = nullptr;
    if (allocated && p.bMayHoldPanels && bands > 1 && (largestInPlace = static_cast<std::atomic<double> *>(
                                                     malloc(steps * sizeof(std::atomic<double>)))))
        for (size_t s = 0; s < steps; ++s) new (&largestInPlace[s]) std::atomic<double>(0.0);
    if (allocated) {
        void *const blocks[] = {panels[0].a, panels[0].b, panels[1].a, panels[1].b};
        const size_t bytes[] = {panelABytes, panelBBytes, panelABytes, panelBBytes};
        faultInBlocks(blocks, bytes, 2 * sets, threads);
        if (sets == 1) panels[1] = panels[0];
        for (size_t k = 0, first = row0; k < bands; first = bandEnds[k++]) {
            Band band;
            layOutBand(band, p, first, bandEnds[k] - first);
            band.panels[0] = panels[0];
            band.panels[1] = panels[1];
            band.phases = phases;
            band.taken = taken;
            band.slots = slots;
            if (largestInPlace) {
                band.bInPlace = p.bMayHoldPanels;
                band.largestBInPlace = largestInPlace;
                band.packsB = k == 0;
            }
            band.fill = fill;
            band.fillContext = context;
            runBand(band, threads);
            if (done && !done(context, bandEnds[k])) break;
        }
    }
    for (size_t i = 0; i < sets; ++i) {
        releaseBlock(panels[i].a, panelABytes);
        releaseBlock(panels[i].b, panelBBytes);
    }
    free(phases); // a Phase and an atomic number have nothing to destroy
    free(taken);
    free(largestInPlace);
    return allocated;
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
        if (!multiplyBands(p, threads, row0, &end, 1, nullptr, nullptr, nullptr)) multiplyAlone(p, row0, end - row0);
    }
}

// The plan a product runs: the one asked for, or the best. A product of one
// portable tile or less takes the portable kernel, the same bits, without
// asking the CPU what it has; one for a single thread, the best kernel with
// the blocks of the caches it assumes, without asking the CPU for its
// caches (CPUID's leaves, some microseconds each in a virtual machine, cost
// more than such a product's blocks could save). Its blocks then hold it
// whole, or near enough.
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
    Product p{a, b, nullptr, c, planOf(plan, a, c), rowsAreOneBlockInBands(c, bandEnds, bands)};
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
    if (threads <= 1) {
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

size_t tallestBand(size_t row0, const size_t *bandEnds, size_t bands) {
    size_t tallest = 0;
    for (size_t k = 0; k < bands; ++k) tallest = std::max(tallest, bandEnds[k] - (k ? bandEnds[k - 1] : row0));
    return tallest;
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
    Product p = startProduct(a, b, c, nullptr, bandEnds, bands);
    if (packsBInPlace(a, b, c)) p.bMayHoldPanels = b->values[0];
    return multiplyBands(p, std::max(threads, 1u), 0, bandEnds, bands, done, fill, context);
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
