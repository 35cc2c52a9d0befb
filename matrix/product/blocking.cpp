#include "blocking.h"

#include <pthread.h>

#include <algorithm>

namespace {

size_t sizeOr(size_t bytes, size_t assumed, size_t least, size_t most) {
    return bytes ? std::clamp(bytes, least, most) : assumed;
}

size_t roundDown(size_t n, size_t unit, size_t least) { return std::max(n / unit * unit, least); }

} // namespace

KernelPlan planFor(Kernel kernel, const CacheSizes &caches) {
    KernelPlan plan;
    static_cast<KernelContext &>(plan) = contextOf(kernel);
    const size_t l1 = sizeOr(caches.l1d, 32 << 10, 16 << 10, 1 << 20);
    const size_t l2 = sizeOr(caches.l2, 512 << 10, 128 << 10, 64 << 20);
    const size_t l3 = sizeOr(caches.l3, 32 << 20, 1 << 20, size_t(1) << 30);
    // The sliver of b, reused by every tile of a block, stays in the L1
    // while a's slivers stream through it from the L2: b's takes half of it.
    const size_t depthBytes = plan.tileCols * sizeof(double);
    plan.blockDepth = roundDown(l1 / 2 / depthBytes, 16, 64);
    // A block of a takes half of the L2, b's panel a quarter of the L3, up
    // to 4096 columns (the panel's memory, and the steps threads share).
    plan.blockRows = roundDown(l2 / 2 / (plan.blockDepth * sizeof(double)), plan.tileRows, plan.tileRows);
    plan.blockCols = std::min<size_t>(
        roundDown(l3 / 4 / (plan.blockDepth * sizeof(double)), plan.tileCols, 64 * plan.tileCols), 4096);
    // A thread's block: 96 rows (what the bands a product is printed in
    // are sized from), 128 columns: narrow enough that the column groups
    // the threads stand in (step_tasks.h) can have columns in proportion to
    // their threads.
    plan.threadBlockRows = roundDown(96, plan.tileRows, plan.tileRows);
    plan.threadBlockCols = std::min(roundDown(128, plan.tileCols, plan.tileCols), plan.blockCols);
    plan.smallestThreadBlockRows = roundDown(24, plan.tileRows, plan.tileRows);
    plan.smallestThreadBlockCols = std::min(8 * plan.tileCols, plan.threadBlockCols);
    plan.groupRows = roundDown(groupPanelBytes / (plan.blockDepth * sizeof(double)), plan.threadBlockRows,
                              plan.threadBlockRows);
    return plan;
}

namespace {

// Chosen once, by the first caller (pthread_once: the programs have no C++
// runtime for guarded statics); the best kernel, and its plan for the
// caches assumed, without asking for the caches.
Kernel best = Kernel::portable;
KernelPlan bestForAssumedCaches;
KernelPlan plans[kernelCount];

void chooseBest() {
    best = bestKernelThisCpuRuns();
    bestForAssumedCaches = planFor(best, CacheSizes{});
}

void choosePlans() {
    const CacheSizes caches = cacheSizes();
    for (size_t kernel = 0; kernel < kernelCount; ++kernel) plans[kernel] = planFor(Kernel(kernel), caches);
}

pthread_once_t bestChosen = PTHREAD_ONCE_INIT, plansChosen = PTHREAD_ONCE_INIT;

} // namespace

const KernelPlan &kernelPlan(Kernel kernel) {
    pthread_once(&plansChosen, choosePlans);
    return plans[size_t(kernel)];
}

const KernelPlan &bestKernelPlan() {
    pthread_once(&bestChosen, chooseBest);
    return kernelPlan(best);
}

const KernelPlan &bestKernelPlanForAssumedCaches() {
    pthread_once(&bestChosen, chooseBest);
    return bestForAssumedCaches;
}
