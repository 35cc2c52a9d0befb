#include "blocking.h"

#include <pthread.h>

#include <algorithm>

namespace {

size_t sizeOr(size_t bytes, size_t assumed, size_t least, size_t most) {
    return bytes ? std::clamp(bytes, least, most) : assumed;
}

size_t roundDown(size_t n, size_t unit, size_t least) { return std::max(n / unit * unit, least); }

void setKernels(KernelPlan &plan, Kernel kernel) {
    plan.kernel = kernel;
    plan.name = kernelName(kernel);
    plan.tileRows = portableTileRows, plan.tileCols = portableTileCols;
    plan.general = plan.exact = microKernelPortable;
    plan.largestWhole = nullptr;
    plan.packSliverOfA = nullptr;
#if defined(MATRIX_HAVE_AVX2)
    if (kernel == Kernel::avx2) {
        plan.tileRows = avx2TileRows, plan.tileCols = avx2TileCols;
        plan.general = plan.exact = microKernelAvx2;
        if (cpuHasFma()) plan.exact = microKernelAvx2Fused, plan.largestWhole = largestWholeMagnitudeAvx2;
    }
#endif
#if defined(MATRIX_HAVE_AVX512)
    if (kernel == Kernel::avx512) {
        plan.tileRows = avx512TileRows, plan.tileCols = avx512TileCols;
        plan.general = microKernelAvx512;
        plan.exact = microKernelAvx512Fused; // AVX512F implies FMA3
        plan.largestWhole = largestWholeMagnitudeAvx2;
        static_assert(avx512TileRows % 4 == 0, "a's slivers are packed four rows at a time");
        plan.packSliverOfA = packSliverOfAAvx2; // AVX512F CPUs have AVX2
    }
#endif
}

} // namespace

const char *kernelName(Kernel kernel) {
    return kernel == Kernel::avx512 ? "avx512" : kernel == Kernel::avx2 ? "avx2" : "portable";
}

KernelPlan planFor(Kernel kernel, const CacheSizes &caches) {
    KernelPlan plan;
    setKernels(plan, kernel);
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

Kernel bestKernelFor(bool avx2, bool avx512f) {
#if defined(MATRIX_HAVE_AVX512)
    if (avx512f) return Kernel::avx512;
#endif
#if defined(MATRIX_HAVE_AVX2)
    if (avx2) return Kernel::avx2;
#endif
    (void)avx2, (void)avx512f;
    return Kernel::portable;
}

bool cpuRuns(Kernel kernel) {
#if defined(MATRIX_HAVE_AVX2)
    if (kernel == Kernel::avx2) return cpuHasAvx2();
#endif
#if defined(MATRIX_HAVE_AVX512)
    if (kernel == Kernel::avx512) return cpuHasAvx512f();
#endif
    return kernel == Kernel::portable;
}

namespace {

// Chosen once, by the first caller (pthread_once: the programs have no C++
// runtime for guarded statics); the best kernel, and its plan for the
// caches assumed, without asking for the caches.
Kernel best = Kernel::portable;
KernelPlan bestForAssumedCaches;
KernelPlan plans[3];

void chooseBest() {
    best = bestKernelFor(cpuRuns(Kernel::avx2), cpuRuns(Kernel::avx512));
    bestForAssumedCaches = planFor(best, CacheSizes{});
}

void choosePlans() {
    const CacheSizes caches = cacheSizes();
    for (Kernel kernel : {Kernel::portable, Kernel::avx2, Kernel::avx512}) plans[size_t(kernel)] = planFor(kernel, caches);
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
