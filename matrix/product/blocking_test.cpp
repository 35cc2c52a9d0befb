// Each kernel's blocks against the caches they are sized for.
#include <gtest/gtest.h>

#include <string>

#include "blocking.h"

namespace {

// Each kernel's blocks fit the caches they are sized for, in whole tiles,
// and caches that no one reports are taken as a core of 32 KiB of L1 and
// 512 KiB of L2.
TEST(Multiply, SizesEachKernelsBlocksFromTheCaches) {
    const CacheSizes caches[] = {{}, {32 << 10, 512 << 10, 32 << 20}, {48 << 10, 1 << 20, 32 << 20},
                                 {64 << 10, 2 << 20, 4 << 20}, {1, 1, 1}};
    for (Kernel kernel : {Kernel::portable, Kernel::avx2, Kernel::avx512, Kernel::neon})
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

} // namespace
