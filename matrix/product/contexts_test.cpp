// The kernel chosen for a CPU, and the check that lets blocks of exact
// products take the fused kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "context.h"
#include "cpu.h"
#include "pack.h"

namespace {

// The kernel follows what the CPU and its system allow, not the CPU these
// tests run on: without the ZMM state saved AVX-512 isn't reported, and the
// AVX2 kernel runs.
TEST(Multiply, TakesTheWidestKernelTheCpuAllows) {
#if defined(MATRIX_HAVE_AVX512)
    EXPECT_EQ(bestKernelFor(true, true), Kernel::avx512);
    EXPECT_EQ(bestKernelFor(true, false), Kernel::avx2);
    EXPECT_EQ(bestKernelFor(false, false), Kernel::portable);
    const CpuFeatures withoutZmmState = cpuFeaturesFrom({1u << 12 | 3u << 27, 1u << 5 | 1u << 16, 0x07},
                                                        Avx512State::asXcr0Says);
    EXPECT_EQ(bestKernelFor(withoutZmmState.avx2, withoutZmmState.avx512f), Kernel::avx2);
#elif defined(MATRIX_HAVE_NEON)
    // Every aarch64 CPU has NEON, with its fused multiply-add: the product
    // takes its kernels, the fused one for exact products.
    EXPECT_EQ(bestKernelFor(false, false), Kernel::neon);
    EXPECT_EQ(bestKernelThisCpuRuns(), Kernel::neon);
    EXPECT_TRUE(cpuRuns(Kernel::neon));
    EXPECT_FALSE(cpuRuns(Kernel::avx2));
    const KernelContext neon = contextOf(Kernel::neon);
    EXPECT_EQ(neon.general, &microKernelNeon);
    EXPECT_EQ(neon.exact, &microKernelNeonFused);
    EXPECT_EQ(neon.largestWhole, &largestWholeMagnitudeNeon);
    EXPECT_EQ(neon.packSliverOfA, &packSliverOfANeon);
#else
    EXPECT_EQ(bestKernelFor(true, true), Kernel::portable);
#endif
#if !defined(MATRIX_HAVE_NEON)
    EXPECT_FALSE(cpuRuns(Kernel::neon));
#endif
}

#if defined(MATRIX_HAVE_AVX2) || defined(MATRIX_HAVE_NEON)
// The checks behind the choice of a fused kernel, a vector at a time (four
// values for AVX2, two for NEON), AVX2's last values one by one and an odd
// last one of NEON's as a pair of itself: anything but a whole number,
// wherever it lies, answers infinity.
TEST(Multiply, LargestWholeMagnitudeSeesEveryValue) {
    struct Check {
        const char *name;
        double (*largest)(const double *values, size_t count);
    };
    std::vector<Check> checks;
#if defined(MATRIX_HAVE_AVX2)
    if (cpuHasAvx2()) checks.push_back({"avx2", largestWholeMagnitudeAvx2});
#endif
#if defined(MATRIX_HAVE_NEON)
    checks.push_back({"neon", largestWholeMagnitudeNeon});
#endif
    if (checks.empty()) GTEST_SKIP() << "this CPU has no AVX2";
    struct Case {
        std::vector<double> values;
        double largest;
    };
    const double inf = HUGE_VAL;
    const std::vector<Case> cases{
        {{}, 0.0},
        {{-0.0, 3, -7, 2, 1, -0x1p60}, 0x1p60}, // the largest in AVX2's one-by-one part
        {{-0.0, 3, -7, 2, 1, 5, -0x1p60}, 0x1p60}, // past the whole vectors of both
        {{1, 2, 3, 4, 5, -9, 7}, 9},
        {{1, 2, 3, 4, 0.5}, inf},
        {{1, 2.5, 3, 4, 5}, inf},
        {{1, 2, NAN, 4}, inf},
        {{1, 2, 3, 4, 5, 6, NAN}, inf},
        {{1, -inf, 3, 4}, inf},
    };
    for (const Check &check : checks)
        for (const Case &test : cases)
            EXPECT_EQ(check.largest(test.values.data(), test.values.size()), test.largest)
                << check.name << ", " << test.values.size() << " values";
}
#endif

} // namespace
