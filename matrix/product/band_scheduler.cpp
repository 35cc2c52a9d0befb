#include "band_scheduler.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <type_traits>

#include "ceil_div.h"
#include "memory_blocks.h"
#include "pack.h"
#include "step_tasks.h"
#include "workers.h"

namespace {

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
    // Where the band's panels of b come from. Except where each band packs
    // its own: b's own values, step s's panel of b on b's rows of that step,
    // and each step's largest magnitude in it.
    BPanels bPanels = BPanels::packedByEachBand;
    double *bValues = nullptr;
    std::atomic<double> *largestInB = nullptr;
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
    if (band.bPanels == BPanels::readFromB) panels.b = band.bValues + stepAt(band, step).pc * band.cols;
    return panels;
}

std::atomic<double> &largestBOf(Band &band, size_t step) {
    return band.bPanels == BPanels::packedByEachBand ? band.phases[step].largestB : band.largestInB[step];
}
size_t rowBlocks(const Band &band) { return ceilDiv(band.rows, band.taskRows); }
size_t colBlocks(const Band &band, const Step &step) { return ceilDiv(step.nc, band.taskCols); }

// Lays out the band's phases; returns the most blocks a phase computes.
size_t buildPhases(Band &band) {
    size_t task = 0, mostComputes = 0;
    for (size_t p = 0; p <= band.steps; ++p) {
        Phase &phase = band.phases[p];
        phase.firstTask = task;
        PhaseTasks &tasks = phase.tasks;
        tasks.blockRows = rowBlocks(band);
        tasks.taskRows = band.taskRows, tasks.taskCols = band.taskCols;
        tasks.blocksPerRow = p > 0 ? colBlocks(band, stepAt(band, p - 1)) : 0;
        tasks.nextBlocksPerRow = p < band.steps ? colBlocks(band, stepAt(band, p)) : 0;
        tasks.packsA = p < band.steps;
        tasks.packsB = p < band.steps && band.bPanels != BPanels::readFromB;
        tasks.copiesB = p > 0 && band.bPanels == BPanels::packedOntoB;
        task += tasks.packsOfA() + tasks.packsOfB() + tasks.copies() + tasks.computes();
        mostComputes = std::max(mostComputes, tasks.computes());
    }
    return mostComputes;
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
    raiseTo(band.phases[s].largestA,
            largestWholeMagnitude(*band.p.plan, out, step.kc * roundUp(rows, band.p.plan->tileRows)));
}

// Step s's panel of b, one block column.
void packBTask(Band &band, size_t s, size_t task) {
    const Step step = stepAt(band, s);
    const size_t c0 = task * band.taskCols, cols = std::min(band.taskCols, step.nc - c0);
    double *out = panelsOf(band, s).b + c0 * step.kc;
    packB(*band.p.plan, band.p.b, step.pc, step.kc, step.jc + c0, cols, out);
    raiseTo(largestBOf(band, s),
            largestWholeMagnitude(*band.p.plan, out, step.kc * roundUp(cols, band.p.plan->tileCols)));
}

// Step s's panel of b, packed and no longer read from b, copied onto b's
// rows of the step, one block column: the later bands' panel.
void copyTask(Band &band, size_t s, size_t task) {
    const Step step = stepAt(band, s);
    const size_t c0 = task * band.taskCols, cols = std::min(band.taskCols, step.nc - c0);
    std::memcpy(band.bValues + step.pc * band.cols + c0 * step.kc, panelsOf(band, s).b + c0 * step.kc,
                cols * step.kc * sizeof(double));
}

void computeTask(Band &band, size_t s, size_t task) {
    const Step step = stepAt(band, s);
    const Panels panels = panelsOf(band, s);
    const size_t perRow = colBlocks(band, step);
    const size_t r0 = task / perRow * band.taskRows, c0 = task % perRow * band.taskCols;
    // Complete: every task of phase s is done before phase s + 1 starts.
    const MicroKernel kernel = kernelFor(*band.p.plan, band.phases[s].largestA.load(std::memory_order_relaxed),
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
    const size_t mostComputes = buildPhases(band);
    const unsigned workers =
        runWorkers(threads, [&](unsigned worker, unsigned workers) { takeTasks(band, worker, workers); });
    phaseRan(WorkPhase::productSteps, workers, mostComputes);
    if (band.fill) phaseRan(WorkPhase::productOtherWork, workers, UINT64_MAX);
}

} // namespace

bool multiplyBands(const Product &p, unsigned threads, size_t row0, const size_t *bandEnds, size_t bands,
                   BPanels bPanels, BandDone done, BandFill fill, void *context) {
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
    std::atomic<double> *largestInB = nullptr;
    if (allocated && bPanels == BPanels::packedOntoB && bands > 1)
        largestInB = static_cast<std::atomic<double> *>(malloc(steps * sizeof(std::atomic<double>)));
    if (largestInB)
        for (size_t s = 0; s < steps; ++s) new (&largestInB[s]) std::atomic<double>(0.0);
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
            if (largestInB) {
                band.bPanels = k == 0 ? BPanels::packedOntoB : BPanels::readFromB;
                band.bValues = p.b->values[0]; // multiplyIntoInBands's b, given to be used up
                band.largestInB = largestInB;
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
    free(largestInB);
    return allocated;
}

size_t tallestBand(size_t row0, const size_t *bandEnds, size_t bands) {
    size_t tallest = 0;
    for (size_t k = 0; k < bands; ++k) tallest = std::max(tallest, bandEnds[k] - (k ? bandEnds[k - 1] : row0));
    return tallest;
}
