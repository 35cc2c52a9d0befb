// The blocked product against the plain loop, bit for bit, on shapes that
// straddle every block size, with every kernel and several thread counts;
// the threads a product takes, and where b may hold its own panels.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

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
// The x86 kernels on every build (skipped on other CPUs), NEON where built.
const Kernel eachKernel[] = {Kernel::portable, Kernel::avx2, Kernel::avx512,
#if defined(MATRIX_HAVE_NEON)
                             Kernel::neon,
#endif
};
INSTANTIATE_TEST_SUITE_P(Multiply, EachKernel, testing::ValuesIn(eachKernel),
                         [](const testing::TestParamInfo<Kernel> &info) {
                             return std::string(kernelName(info.param));
                         });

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
        // 3 x 3002399751580331 = 2^53 + 1 rounds down to 2^53, as the product
        // of the largest values does: rounded they cancel; fused -1.
        {"whole numbers whose product rounds down to 2^53", {3, 3}, {3002399751580331, -3002399751580331}, 0.0},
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

TEST(Multiply, EmptyInnerDimensionGivesPositiveZerosOnEveryThread) {
    Matrix *a = matrix_alloc(50, 0), *b = matrix_alloc(0, 70);
    Matrix *c = matrix_alloc(50, 70);
    multiplyIntoWith(a, b, c, 4, nullptr);
    for (double v : cells(c)) ASSERT_TRUE(v == 0.0 && !std::signbit(v));
}

// A caller's matrix may keep each row in a block of its own: the product then
// computes each tile in the scratch tile and copies its rows out, with the
// same bits.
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
        EXPECT_EQ(seen["product: a step's blocks"], workers > 1 ? workers : 0) << side << ": a step's workers";
        matrix_release(a);
    }
}

// b is packed in place only where its panels fit its rows, up to a block
// of columns in whole slivers, and nothing else lies among its values: not
// for a product of a matrix by itself, nor into a result that shares b's
// block, nor where b's rows don't lie one after another. These products are
// small: their blocks are those of the caches assumed, not this CPU's.
TEST(Multiply, PacksBInPlaceOnlyWhereNothingElseLiesInIt) {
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
