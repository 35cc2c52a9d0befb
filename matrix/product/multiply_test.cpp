// The blocked product against the plain loop, bit for bit, on shapes that
// straddle every block size, with every kernel and several thread counts.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cpu.h"
#include "matrix.h"
#include "multiply.h"
#include "address_limit.h"
#include "emulator.h"
#include "sanitizers.h"
#include "test_matrices.h"
#include "workers_seen.h"
#include "platform/system.h"

// A kernel by its name in the tests' names and messages.
void PrintTo(Kernel kernel, std::ostream *out) { *out << kernelName(kernel); }

namespace {

struct Shape {
    size_t m, k, n;
};

// Each kernel in turn, forced: its plan as the product takes it and, where
// it has a fused kernel for exact products, also with its general kernel
// alone, which then takes those products too. A kernel this CPU doesn't run
// skips its cases, saying so.
class EachKernel : public testing::TestWithParam<Kernel> {
  protected:
    std::vector<KernelPlan> plans;
    void SetUp() override {
        if (!cpuRuns(GetParam())) GTEST_SKIP() << "this CPU doesn't run the " << kernelName(GetParam()) << " kernel";
        KernelPlan plan = kernelPlan(GetParam());
        plans.push_back(plan);
        if (plan.exact == plan.general) return;
        plan.exact = plan.general, plan.largestWhole = nullptr;
        plans.push_back(plan);
    }
    static std::string label(const KernelPlan &plan) {
        return std::string(plan.name) + (plan.exact == plan.general ? " general" : " with fused");
    }
};
INSTANTIATE_TEST_SUITE_P(Multiply, EachKernel, testing::Values(Kernel::portable, Kernel::avx2, Kernel::avx512),
                         [](const testing::TestParamInfo<Kernel> &info) {
                             return std::string(kernelName(info.param));
                         });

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

// Each kernel's blocks fit the caches they are sized for, in whole tiles,
// and caches that no one reports are taken as a core of 32 KiB of L1 and
// 512 KiB of L2.
TEST(Multiply, SizesEachKernelsBlocksFromTheCaches) {
    const CacheSizes caches[] = {{}, {32 << 10, 512 << 10, 32 << 20}, {48 << 10, 1 << 20, 32 << 20},
                                 {64 << 10, 2 << 20, 4 << 20}, {1, 1, 1}};
    for (Kernel kernel : {Kernel::portable, Kernel::avx2, Kernel::avx512})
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

TEST_P(EachKernel, BitForBitThePlainLoopAcrossBlockEdges) {
    const auto shapesFor = [](const KernelPlan &plan) {
        const size_t rows = plan.tileRows, cols = plan.tileCols, depth = plan.blockDepth;
        const size_t blockRows = plan.blockRows, blockCols = plan.blockCols;
        return std::vector<Shape>{
            {1, 1, 1},
            {1, 1, 2 * cols + 1}, // an inner dimension of 1
            {rows, depth, cols},
            {rows - 1, depth - 1, cols - 1},
            {rows + 1, depth + 1, cols + 1},
            {2 * rows + 1, 2 * depth + 1, 2 * cols + 1},
            {11, depth + 2, 9},
            {3 * rows, 7, 3 * cols},     // whole tiles, a depth short of the unrolling
            {plan.groupRows + 7, 3, 5},
            {blockRows - 1, 31, 11},
            {blockRows + 1, 7, 13},
            {2 * blockRows + 5, 3, 2 * cols + 3},
            {3, 5, blockCols - 1},
            {3, 5, blockCols + 1},
            {37, 300, 29},
            {97, 61, 89},
        };
    };
    struct Values {
        int64_t low, high;
    };
    // Values near +-2^31 make products near 2^62, so every addition rounds
    // and any other order of summation, or a fused multiply-add, shows.
    // Values within +-1000 make exact products, which take the fused kernel
    // where the CPU has one.
    const std::vector<Values> ranges{{INT32_MIN, INT32_MAX}, {-1000, 1000}};
    std::mt19937_64 random(31);
    for (const KernelPlan &plan : plans)
        for (const Values &range : ranges)
            for (const Shape &s : shapesFor(plan)) {
                Matrix *a = randomMatrix(uint32_t(s.m), uint32_t(s.k), random, range.low, range.high);
                Matrix *b = randomMatrix(uint32_t(s.k), uint32_t(s.n), random, range.low, range.high);
                const std::vector<double> expected = plainProduct(a, b);
                for (unsigned threads : {1u, 2u, 3u, 7u, 16u}) {
                    Matrix *c = matrix_alloc(uint32_t(s.m), uint32_t(s.n));
                    multiplyIntoWith(a, b, c, threads, &plan);
                    ASSERT_TRUE(sameBits(cells(c), expected)) << s.m << "x" << s.k << "x" << s.n << " values up to "
                                                              << range.high << " threads " << threads << " " << label(plan);
                    matrix_release(c);
                }
                matrix_release(a), matrix_release(b);
            }
    // The best plan, as the product takes it.
    Matrix *a = randomMatrix(50, 70, random, INT32_MIN, INT32_MAX), *b = randomMatrix(70, 60, random, -1000, 1000);
    Matrix *c = matrix_alloc(50, 60);
    multiplyIntoWith(a, b, c, 3, nullptr);
    EXPECT_TRUE(sameBits(cells(c), plainProduct(a, b)));
    matrix_release(a), matrix_release(b), matrix_release(c);
}

// A fused multiply-add rounds a product only with its sum: the product takes
// it only where every product of a block is exact. Each case is one row of a
// times one column of b whose plain sum a fused one would miss, laid out as
// whole register tiles of each kernel (its tile's rows equal rows, its
// columns equal columns).
TEST_P(EachKernel, BlocksWhoseProductsRoundKeepEachRounding) {
    const double big = 0x1p27, small = 0x1p26;
    struct Case {
        const char *what;
        std::vector<double> row, column;
        double plainSum; // what a fused sum would give instead, in the comment
    };
    std::vector<Case> cases{
        // (2^27 - 1)(2^26 + 1) = 2^53 + 2^26 - 1 rounds up to 2^53 + 2^26; fused 2^26 - 1.
        {"whole numbers whose product passes 2^53", {big, big - 1}, {-small, small + 1}, small},
        // 0.1 x 0.1 rounded cancels; fused leaves its rounding error, 5.6e-19.
        {"fractions", {0.1, 0.1}, {0.1, -0.1}, 0.0},
    };
    for (const KernelPlan &plan : plans) {
        // The same product after a first block of the inner dimension whose
        // products are exact: each block chooses for itself. depth + 2^26; fused depth + 2^26 - 1.
        const size_t blockDepth = plan.blockDepth;
        Case afterExact{"a rounding block after an exact one", std::vector<double>(blockDepth, 1.0),
                        std::vector<double>(blockDepth, 1.0), small + double(blockDepth)};
        afterExact.row.insert(afterExact.row.end(), {big, big - 1});
        afterExact.column.insert(afterExact.column.end(), {-small, small + 1});
        std::vector<Case> all = cases;
        all.push_back(afterExact);
        const uint32_t tileRows = uint32_t(plan.tileRows), tileCols = uint32_t(plan.tileCols);
        for (const Case &test : all) {
            const uint32_t depth = uint32_t(test.row.size());
            std::vector<double> rows, columns;
            for (size_t i = 0; i < tileRows; ++i) rows.insert(rows.end(), test.row.begin(), test.row.end());
            for (double v : test.column) columns.insert(columns.end(), tileCols, v);
            Matrix *a = make(tileRows, depth, rows), *b = make(depth, tileCols, columns);
            const std::vector<double> expected = plainProduct(a, b);
            ASSERT_TRUE(sameBits(expected, std::vector<double>(tileRows * tileCols, test.plainSum))) << test.what;
            for (unsigned threads : {1u, 3u}) {
                Matrix *c = matrix_alloc(tileRows, tileCols);
                multiplyIntoWith(a, b, c, threads, &plan);
                EXPECT_TRUE(sameBits(cells(c), expected)) << test.what << ", " << threads << " threads, " << label(plan);
                matrix_release(c);
            }
            matrix_release(a), matrix_release(b);
        }
    }
}

#if defined(MATRIX_HAVE_AVX2)
// The check behind that choice, four values at a time and the rest one by
// one: anything but a whole number, wherever it lies, answers infinity.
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
TEST(Multiply, EmptyInnerDimensionGivesPositiveZerosOnEveryThread) {
    Matrix *a = matrix_alloc(50, 0), *b = matrix_alloc(0, 70);
    Matrix *c = matrix_alloc(50, 70);
    multiplyIntoWith(a, b, c, 4, nullptr);
    for (double v : cells(c)) ASSERT_TRUE(v == 0.0 && !std::signbit(v));
}

// A caller's matrix may keep each row in a block of its own: the product then
// writes it row by row, with the same bits.
TEST(Multiply, RowsInBlocksOfTheirOwnGetTheSameBits) {
    std::mt19937_64 random(9);
    Matrix *a = randomMatrix(37, 300, random, -2147483648ll, 2147483647ll);
    Matrix *b = randomMatrix(300, 29, random, -2147483648ll, 2147483647ll);
    const std::vector<double> expected = plainProduct(a, b);
    std::vector<std::vector<double>> rows(37, std::vector<double>(29));
    std::vector<double *> pointers;
    for (std::vector<double> &row : rows) pointers.push_back(row.data());
    Matrix c{37, 29, pointers.data()};
    EXPECT_TRUE(rowsAreOneBlock(a));
    EXPECT_FALSE(rowsAreOneBlock(&c));
    for (unsigned threads : {1u, 3u}) {
        multiplyIntoWith(a, b, &c, threads, nullptr);
        EXPECT_TRUE(sameBits(cells(&c), expected)) << threads << " threads";
    }
}

// Where memory for the panels that all threads share can't be had, the
// calling thread computes the band alone: a child under an address-space
// limit that leaves room for the small panels of one thread but not for a
// band's shared ones (5 MiB) still gets the plain loop's bits, on three bands.
TEST(Multiply, WithoutMemoryForSharedPanelsTheCallingThreadGoesOnAlone) {
    SKIP_WHERE_THE_ADDRESS_SPACE_CANT_BE_LIMITED();
    if (!systemHasProcFiles) GTEST_SKIP() << "reads the size of the address space from Linux's /proc";
    std::mt19937_64 random(5);
    const size_t rows = 2 * bestKernelPlan().groupRows + 100;
    Matrix *a = randomMatrix(uint32_t(rows), 40, random, -1000, 1000);
    Matrix *b = randomMatrix(40, 40, random, -1000, 1000);
    Matrix *c = matrix_alloc(uint32_t(rows), 40);
    const std::vector<double> expected = plainProduct(a, b);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!limitAddressSpaceTo(size_t(2) << 20)) _exit(3);
        multiplyIntoWith(a, b, c, 4, nullptr);
        for (size_t i = 0; i < rows; ++i) // compared in place: the limit leaves no room for a copy
            if (memcmp(c->values[i], expected.data() + i * 40, 40 * sizeof(double)) != 0) _exit(1);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

} // namespace

namespace {

// The product runs a second worker from eight million multiply-adds and one
// more for each four million, up to the CPUs: on 4 CPUs 256^3 runs 4, 64^3
// the calling thread alone. Each step of the product is cut into blocks
// enough for all its workers.
TEST(Multiply, RunsAWorkerForEachShareOfMultiplyAddsUpToTheCpus) {
    for (auto [side, workers] : {std::pair{256u, 4u}, std::pair{64u, 1u}}) {
        std::mt19937_64 random(side);
        Matrix *a = randomMatrix(side, side, random, -1000, 1000);
        const PhaseWorkers seen = phaseWorkersWhile(4, [&] { matrix_release(matrix_mult(a, a)); });
        EXPECT_EQ(seen.most, workers) << side;
        EXPECT_EQ(seen[WorkPhase::productSteps], workers > 1 ? workers : 0) << side << ": a step's workers";
        matrix_release(a);
    }
}

} // namespace

namespace {

struct BandsSeen {
    std::vector<size_t> rows;    // what each call of done was told
    size_t stopAfter = SIZE_MAX; // bands, then done returns false
    // Where every band's rows share one block: each band copied out of it.
    const Matrix *shared = nullptr;
    std::vector<double> copied;
    std::atomic<size_t> otherWork{0}; // pieces that fill takes
};

bool takeOtherWork(void *context) {
    std::atomic<size_t> &left = static_cast<BandsSeen *>(context)->otherWork;
    for (size_t n = left.load(); n > 0;)
        if (left.compare_exchange_weak(n, n - 1)) return true;
    return false;
}

bool recordBand(void *context, size_t rows) {
    BandsSeen &seen = *static_cast<BandsSeen *>(context);
    const size_t row0 = seen.rows.empty() ? 0 : seen.rows.back();
    seen.rows.push_back(rows);
    if (seen.shared)
        for (size_t i = row0; i < rows; ++i)
            seen.copied.insert(seen.copied.end(), seen.shared->values[i], seen.shared->values[i] + seen.shared->cols);
    return seen.rows.size() < seen.stopAfter;
}

// Bands of `height` rows, or (0) bands of half the rows left and then of one
// row, which ends where they don't fall on the kernel's tiles.
std::vector<size_t> bandsOf(size_t rows, size_t height) {
    std::vector<size_t> ends;
    for (size_t row0 = 0; row0 < rows; row0 = ends.back())
        ends.push_back(std::min(rows, row0 + (height ? height : std::max<size_t>((rows - row0) / 2, 1))));
    return ends;
}

// A fresh copy of m, for a product that uses up its b.
Matrix *copyOf(const Matrix *m) { return make(m->rows, m->cols, cells(m)); }

// In bands, b packed in place once for all of them (columns of whole
// slivers, in one block) or by each band into its own panels: the plain
// loop's bits, whatever the bands' heights, the shape or the threads, and
// each band's rows told in order; so too where every band's rows lie on one
// band's block, each read before the next band is computed, and the threads
// do other work between their tasks, all of it by the end; a band told to
// stop is the last.
TEST(Multiply, InBandsBitForBitThePlainLoopEachBandToldWhenFinal) {
    struct Case {
        Shape shape;
        bool inPlace;
    };
    const KernelPlan &plan = bestKernelPlan();
    const size_t blockDepth = plan.blockDepth, blockCols = plan.blockCols;
    const size_t kernelRows = plan.tileRows, kernelCols = plan.tileCols;
    std::mt19937_64 random(77);
    for (const auto &[s, inPlace] : std::vector<Case>{{{500, 2 * blockDepth + 3, 301}, false},
                                                      {{97, 61, blockCols + 9}, false},
                                                      {{40, 7, 13}, false},
                                                      {{300, 2 * blockDepth + 3, 8 * kernelCols}, true},
                                                      {{40, 7, 2 * kernelCols}, true}}) {
        Matrix *a = randomMatrix(uint32_t(s.m), uint32_t(s.k), random, INT32_MIN, INT32_MAX);
        Matrix *b = randomMatrix(uint32_t(s.k), uint32_t(s.n), random, INT32_MIN, INT32_MAX);
        const std::vector<double> expected = plainProduct(a, b);
        Matrix *probe = matrix_alloc(uint32_t(s.m), uint32_t(s.n));
        EXPECT_EQ(packsBInPlace(a, b, probe), inPlace) << s.m << "x" << s.k << "x" << s.n;
        matrix_release(probe);
        for (unsigned threads : {1u, 3u, 16u})
            for (size_t height : {size_t(kernelRows), size_t(96), s.m, size_t(0)}) {
                const std::string label = std::to_string(s.m) + "x" + std::to_string(s.k) + "x" +
                                          std::to_string(s.n) + " threads " + std::to_string(threads) + " bands of " +
                                          std::to_string(height);
                const std::vector<size_t> ends = bandsOf(s.m, height);
                Matrix *c = matrix_alloc(uint32_t(s.m), uint32_t(s.n));
                Matrix *used = copyOf(b);
                BandsSeen seen;
                EXPECT_TRUE(
                    multiplyIntoInBands(a, used, c, threads, ends.data(), ends.size(), recordBand, nullptr, &seen))
                    << label;
                // Packed in place only where there are bands to share it.
                EXPECT_EQ(cells(used) != cells(b), inPlace && ends.size() > 1) << label << ": b used up";
                matrix_release(used);
                EXPECT_TRUE(sameBits(cells(c), expected)) << label;
                EXPECT_EQ(seen.rows, ends) << label;
                // The rows of every band on the first rows of c.
                std::vector<double *> onOneBand(s.m);
                for (size_t k = 0, i = 0; k < ends.size(); ++k)
                    for (const size_t row0 = i; i < ends[k]; ++i) onOneBand[i] = c->values[i - row0];
                Matrix shared{uint32_t(s.m), uint32_t(s.n), onOneBand.data()};
                BandsSeen copied;
                copied.shared = &shared;
                copied.otherWork = 5000;
                used = copyOf(b);
                EXPECT_TRUE(multiplyIntoInBands(a, used, &shared, threads, ends.data(), ends.size(), recordBand,
                                                takeOtherWork, &copied))
                    << label;
                matrix_release(used);
                EXPECT_TRUE(sameBits(copied.copied, expected)) << label << ", on one band";
                EXPECT_EQ(copied.otherWork.load(), 0u) << label << ": the other work left";
                matrix_release(c);
            }
        Matrix *c = matrix_alloc(uint32_t(s.m), uint32_t(s.n));
        BandsSeen stopped;
        stopped.stopAfter = 2;
        const std::vector<size_t> ends = bandsOf(s.m, kernelRows);
        multiplyIntoInBands(a, b, c, 3, ends.data(), ends.size(), recordBand, nullptr, &stopped);
        EXPECT_EQ(stopped.rows.size(), 2u);
        matrix_release(c), matrix_release(a), matrix_release(b);
    }
}

// b is packed in place only where its panels fit its rows, up to a block
// of columns in whole slivers, and nothing else lies among its values: not
// for a product of a matrix by itself, nor into a result that shares b's
// block, nor where b's rows don't lie one after another.
TEST(Multiply, PacksBInPlaceOnlyWhereNothingElseLiesInIt) {
    // Products this small are planned for the caches assumed, whatever the
    // system reports.
    const KernelPlan &plan = bestKernelPlanForAssumedCaches();
    const size_t blockCols = plan.blockCols, kernelCols = plan.tileCols;
    std::mt19937_64 random(78);
    for (const auto &[cols, inPlace] : std::vector<std::pair<uint32_t, bool>>{
             {uint32_t(blockCols), true}, {uint32_t(blockCols + kernelCols), false}, {uint32_t(kernelCols - 1), false}}) {
        Matrix *a = matrix_alloc(3, 2), *b = matrix_alloc(2, cols), *c = matrix_alloc(3, cols);
        EXPECT_EQ(packsBInPlace(a, b, c), inPlace) << cols << " columns";
        matrix_release(a), matrix_release(b), matrix_release(c);
    }
    Matrix *a = randomMatrix(64, 64, random, -9, 9), *b = randomMatrix(64, 64, random, -9, 9);
    Matrix *c = matrix_alloc(64, 64);
    EXPECT_TRUE(packsBInPlace(a, b, c));
    EXPECT_FALSE(packsBInPlace(a, a, c));
    EXPECT_FALSE(packsBInPlace(a, b, b));
    std::vector<double *> lastRowOfB(64, b->values[63]);
    Matrix intoB{64, 64, lastRowOfB.data()};
    EXPECT_FALSE(packsBInPlace(a, b, &intoB));
    std::vector<double *> apart(64);
    for (size_t i = 0; i < 64; ++i) apart[i] = b->values[i ^ 1];
    Matrix swapped{64, 64, apart.data()};
    EXPECT_FALSE(packsBInPlace(a, &swapped, c));
    matrix_release(a), matrix_release(b), matrix_release(c);
}

} // namespace
