// The kernel chosen for a CPU, and the check that lets blocks of exact
// products take the fused kernels.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "context.h"
#include "cpu.h"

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
#else
    EXPECT_EQ(bestKernelFor(true, true), Kernel::portable);
#endif
}

#if defined(MATRIX_HAVE_AVX2)
// The check behind the choice of a fused kernel, four values at a time and
// the rest one by one: anything but a whole number, wherever it lies,
// answers infinity.
TEST(Multiply, LargestWholeMagnitudeSeesEveryValue) {
    if (!cpuHasAvx2()) GTEST_SKIP() << "this CPU has no AVX2";
    struct Case {
        std::vector<double> values;
        double largest;
    };
    const double inf = HUGE_VAL;
    const std::vector<Case> cases{
        {{}, 0.0},
        {{-0.0, 3, -7, 2, 1, -0x1p60}, 0x1p60}, // the largest in the last, one-by-one part
        {{1, 2, 3, 4, 5, -9, 7}, 9},
        {{1, 2, 3, 4, 0.5}, inf},
        {{1, 2.5, 3, 4, 5}, inf},
        {{1, 2, NAN, 4}, inf},
        {{1, 2, 3, 4, 5, 6, NAN}, inf},
        {{1, -inf, 3, 4}, inf},
    };
    for (const Case &test : cases)
        EXPECT_EQ(largestWholeMagnitudeAvx2(test.values.data(), test.values.size()), test.largest)
            << test.values.size() << " values";
}
#endif

} // namespace
