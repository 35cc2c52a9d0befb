// Which kernel and blocks a product takes: the kernel from what the CPU and
// its system let programs use, the fused kernel for exact products where the
// CPU fuses, each block from its cache. Held on given caches and features
// whatever this CPU is, and where this CPU's features decide, again under
// glibc's masks, as on a CPU without AVX-512 and on one without AVX2.
#include <gtest/gtest.h>

#include <string>

#include "blocking.h"
#include "cpu_masks.h"

void PrintTo(Kernel kernel, std::ostream *out); // by its name (multiply_test.cpp)

namespace {

constexpr Kernel kernels[] = {Kernel::portable, Kernel::avx2, Kernel::avx512, Kernel::neon};

// Each kernel's blocks fit the caches they are sized for, in whole tiles,
// and caches that no one reports are taken as a core of 32 KiB of L1 and
// 512 KiB of L2.
TEST(Multiply, SizesEachKernelsBlocksFromTheCaches) {
    const CacheSizes caches[] = {{}, {32 << 10, 512 << 10, 32 << 20}, {48 << 10, 1 << 20, 32 << 20},
                                 {64 << 10, 2 << 20, 4 << 20}, {1, 1, 1}};
    for (Kernel kernel : kernels)
        for (const CacheSizes &cache : caches) {
            const KernelPlan plan = planFor(kernel, cache);
            const size_t l1 = cache.l1d > (16 << 10) ? cache.l1d : 32 << 10, l2 = cache.l2 > (128 << 10) ? cache.l2 : 512 << 10;
            const std::string label = std::string(plan.name) + " on L1 " + std::to_string(cache.l1d);
            EXPECT_LE(plan.blockDepth * plan.tileCols * sizeof(double), l1 / 2) << label;
            EXPECT_LE(plan.blockRows * plan.blockDepth * sizeof(double), l2 / 2 + plan.tileRows * plan.blockDepth * 8) << label;
            EXPECT_GE(plan.blockDepth, 64u) << label;
            EXPECT_EQ(plan.blockRows % plan.tileRows, 0u) << label;
            EXPECT_EQ(plan.blockCols % plan.tileCols, 0u) << label;
            EXPECT_EQ(plan.threadBlockRows % plan.tileRows, 0u) << label;
            EXPECT_EQ(plan.threadBlockCols % plan.tileCols, 0u) << label;
            EXPECT_EQ(plan.groupRows % plan.threadBlockRows, 0u) << label;
            EXPECT_LE(plan.groupRows * plan.blockDepth * sizeof(double), groupPanelBytes) << label;
            EXPECT_LE(plan.tileRows, maxTileRows);
            EXPECT_LE(plan.tileCols, maxTileCols);
        }
    const KernelPlan unknown = planFor(Kernel::avx2, {}), zen3 = planFor(Kernel::avx2, {32 << 10, 512 << 10, 32 << 20});
    EXPECT_EQ(unknown.blockDepth, zen3.blockDepth);
    EXPECT_EQ(unknown.blockRows, zen3.blockRows);
    EXPECT_EQ(unknown.blockCols, zen3.blockCols);
}

// Twice a level's cache, and that level's block grows, the others stay.
TEST(KernelPlan, EachBlockGrowsWithItsOwnCache) {
    const CacheSizes base{32 << 10, 512 << 10, 8 << 20};
    for (Kernel kernel : kernels) {
        const KernelPlan plan = planFor(kernel, base);
        CacheSizes l1 = base, l2 = base, l3 = base;
        l1.l1d *= 2, l2.l2 *= 2, l3.l3 *= 2;
        EXPECT_GT(planFor(kernel, l1).blockDepth, plan.blockDepth) << kernelName(kernel);
        EXPECT_EQ(planFor(kernel, l2).blockDepth, plan.blockDepth) << kernelName(kernel);
        EXPECT_GT(planFor(kernel, l2).blockRows, plan.blockRows) << kernelName(kernel);
        EXPECT_EQ(planFor(kernel, l3).blockRows, plan.blockRows) << kernelName(kernel);
        EXPECT_GT(planFor(kernel, l3).blockCols, plan.blockCols) << kernelName(kernel);
    }
}

// The plans the product takes on this CPU are those of the caches it reports,
// and the small products' those of the caches assumed.
TEST(KernelPlan, ThisCpusPlansAreThoseOfItsCaches) {
    const auto expectSameBlocks = [](const KernelPlan &taken, const KernelPlan &expected, const std::string &what) {
        EXPECT_EQ(taken.kernel, expected.kernel) << what;
        EXPECT_EQ(taken.blockDepth, expected.blockDepth) << what;
        EXPECT_EQ(taken.blockRows, expected.blockRows) << what;
        EXPECT_EQ(taken.blockCols, expected.blockCols) << what;
        EXPECT_EQ(taken.groupRows, expected.groupRows) << what;
    };
    const CacheSizes caches = cacheSizes();
    for (Kernel kernel : kernels)
        if (cpuRuns(kernel)) expectSameBlocks(kernelPlan(kernel), planFor(kernel, caches), kernelName(kernel));
    const Kernel best = bestKernelPlan().kernel;
    expectSameBlocks(bestKernelPlan(), planFor(best, caches), "the best plan");
    expectSameBlocks(bestKernelPlanForAssumedCaches(), planFor(best, CacheSizes{}), "the small products' plan");
}

// Each kernel's own tile and micro-kernels, whatever this CPU is. The
// portable kernel has no fused one; AVX-512's is fused wherever it runs
// (AVX512F CPUs have FMA3), and so is NEON's (every aarch64 CPU fuses).
TEST(KernelPlan, EachKernelHasItsOwnMicroKernels) {
    struct Case {
        Kernel kernel;
        size_t tileRows, tileCols;
        MicroKernel general, exact;
    };
    const Case cases[] = {
        {Kernel::portable, portableTileRows, portableTileCols, microKernelPortable, microKernelPortable},
#if defined(MATRIX_HAVE_AVX512)
        {Kernel::avx512, avx512TileRows, avx512TileCols, microKernelAvx512, microKernelAvx512Fused},
#endif
#if defined(MATRIX_HAVE_NEON)
        {Kernel::neon, neonTileRows, neonTileCols, microKernelNeon, microKernelNeonFused},
#endif
    };
    for (const Case &c : cases) {
        const KernelPlan plan = planFor(c.kernel, {});
        EXPECT_EQ(plan.tileRows, c.tileRows) << kernelName(c.kernel);
        EXPECT_EQ(plan.tileCols, c.tileCols) << kernelName(c.kernel);
        EXPECT_EQ(plan.general, c.general) << kernelName(c.kernel);
        EXPECT_EQ(plan.exact, c.exact) << kernelName(c.kernel);
        // The check behind the fused kernel, where there is one.
        EXPECT_EQ(plan.largestWhole != nullptr, c.exact != c.general) << kernelName(c.kernel);
    }
#if defined(MATRIX_HAVE_AVX2)
    EXPECT_EQ(planFor(Kernel::avx2, {}).general, microKernelAvx2);
#endif
}

#if defined(MATRIX_HAVE_AVX2)
// What this CPU's features decide: the best kernel the programs may use
// (cpu_masks.h), and the AVX2 plan's fused kernel where they may use FMA3.
TEST(KernelPlan, FollowsWhatTheProgramsMayUse) {
    const CpuFeatures features = lessWhatGlibcMasks(cpuFeaturesAskedOfCpu());
    EXPECT_EQ(bestKernelPlan().kernel, bestKernelFor(features.avx2, features.avx512f));
    const KernelPlan avx2 = planFor(Kernel::avx2, {});
    EXPECT_EQ(avx2.exact, features.fma ? microKernelAvx2Fused : microKernelAvx2);
    EXPECT_EQ(avx2.largestWhole != nullptr, features.fma);
}

TEST(KernelPlan, FollowsWhatTheProgramsMayUseUnderGlibcsMasks) {
    if (!cpuFeaturesRecorded) GTEST_SKIP() << "the programs ask the CPU itself, which no mask changes";
    const std::string failures = failuresUnderCpuMasks("KernelPlan.FollowsWhatTheProgramsMayUse");
    EXPECT_TRUE(failures.empty()) << failures;
}
#endif

} // namespace
