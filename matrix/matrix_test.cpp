/*
 * Checks matrix allocation, sum, transpose and product through small hand-worked cases, random
 * matrices and degenerate shapes. Inputs come from helpers that build a matrix from a list or a
 * seeded generator, and results are flattened row by row into a vector to be compared with exact
 * equality, with no tolerance. The sum and transpose are also run with explicit worker counts, and
 * the last test observes how many workers the plain calls choose. For the product, the sign of
 * zero and the rounding of each addition are part of the contract.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

#include "matrix.h"
#include "test_matrices.h"
#include "workers_seen.h"

namespace {

TEST(MatrixAlloc, HasTheShapeAskedFor) {
    Matrix *m = matrix_alloc(3, 4);
    EXPECT_EQ(m->rows, 3u);
    EXPECT_EQ(m->cols, 4u);
    for (uint32_t i = 0; i < 3; ++i)
        for (uint32_t j = 0; j < 4; ++j) m->values[i][j] = i * 4 + j; // every cell writable
    EXPECT_EQ(m->values[2][3], 11.0);
}

TEST(MatrixAdd, AddsCellByCell) {
    EXPECT_EQ(cells(matrix_add(make(1, 1, {2}), make(1, 1, {3}))), std::vector<double>{5});
    Matrix *a = make(2, 3, {1, 2, 3, 4, 5, 6});
    // Passing the same matrix as both operands shows that aliasing is allowed; the last check
    // below shows that the sum went into storage of its own.
    Matrix *sum = matrix_add(a, a);
    EXPECT_EQ(sum->rows, 2u);
    EXPECT_EQ(sum->cols, 3u);
    EXPECT_EQ(cells(sum), (std::vector<double>{2, 4, 6, 8, 10, 12}));
    EXPECT_EQ(cells(a), (std::vector<double>{1, 2, 3, 4, 5, 6})) << "operand changed";
}

TEST(MatrixAdd, ShapesThatDifferGiveNull) {
    EXPECT_EQ(matrix_add(make(2, 3, std::vector<double>(6)), make(2, 2, std::vector<double>(4))), nullptr);
    // Both operands hold six cells, so comparing cell counts would not be enough: rows and columns
    // must each match.
    EXPECT_EQ(matrix_add(make(2, 3, std::vector<double>(6)), make(3, 2, std::vector<double>(6))), nullptr);
}

TEST(MatrixTranspose, SwapsRowsAndColumns) {
    Matrix *t = matrix_transpose(make(2, 3, {1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(t->rows, 3u);
    EXPECT_EQ(t->cols, 2u);
    EXPECT_EQ(cells(t), (std::vector<double>{1, 4, 2, 5, 3, 6}));
}

// Both sides are odd, so no tile side that is a power of two divides them and partial tiles occur
// at both edges. They also differ, so mixing up rows and columns shows.
TEST(MatrixTranspose, LargerThanOneTileMatchesTheDefinition) {
    std::mt19937_64 random(7);
    Matrix *m = randomMatrix(67, 45, random, -100, 100);
    Matrix *t = matrix_transpose(m);
    ASSERT_EQ(t->rows, 45u);
    for (uint32_t i = 0; i < 45; ++i)
        for (uint32_t j = 0; j < 67; ++j) ASSERT_EQ(t->values[i][j], m->values[j][i]);
}

// The rows are cut into one range per worker: every count, down to one row
// per worker and more workers than rows, gives every cell its value.
TEST(MatrixWorkers, AddAndTransposeAreTheSameOnAnyNumberOfWorkers) {
    std::mt19937_64 random(11);
    for (auto [rows, cols] : {std::pair{67u, 45u}, {2u, 300u}, {300u, 1u}}) {
        Matrix *m = randomMatrix(rows, cols, random, -1000, 1000);
        std::vector<double> doubled = cells(m), turned;
        for (double &v : doubled) v = v + v;
        // Walking m column by column lists the cells in the row order of its transpose, giving an
        // expected value that uses no matrix code.
        for (uint32_t j = 0; j < cols; ++j)
            for (uint32_t i = 0; i < rows; ++i) turned.push_back(m->values[i][j]);
        for (unsigned workers : {1u, 2u, 3u, 7u, 64u}) {
            EXPECT_EQ(cells(matrix_add_with(m, m, workers)), doubled) << rows << "x" << cols << " on " << workers;
            Matrix *t = matrix_transpose_with(m, workers);
            EXPECT_EQ(t->rows, cols);
            EXPECT_EQ(cells(t), turned) << rows << "x" << cols << " on " << workers;
        }
    }
}

TEST(MatrixEmpty, ZeroRowsOrColumnsTransposeAndAdd) {
    // With no cells to compare, only the shape can be wrong: 0 x 5 must still become 5 x 0.
    for (auto [rows, cols] : {std::pair{0u, 0u}, {0u, 5u}, {4u, 0u}}) {
        Matrix *m = matrix_alloc(rows, cols);
        Matrix *t = matrix_transpose(m);
        EXPECT_EQ(t->rows, cols);
        EXPECT_EQ(t->cols, rows);
        Matrix *sum = matrix_add(m, m);
        EXPECT_EQ(sum->rows, rows);
        EXPECT_EQ(sum->cols, cols);
    }
}

TEST(MatrixMult, ExampleTimesItsTranspose) {
    Matrix *a = make(2, 3, {1, 2, 3, 4, 5, 6});
    Matrix *p = matrix_mult(a, matrix_transpose(a));
    EXPECT_EQ(p->rows, 2u);
    EXPECT_EQ(p->cols, 2u);
    // The rows multiplied with each other: 1+4+9 = 14, 4+10+18 = 32 (twice, by symmetry) and
    // 16+25+36 = 77.
    EXPECT_EQ(cells(p), (std::vector<double>{14, 32, 32, 77}));
}

TEST(MatrixMult, ShapesThatDontFitGiveNull) {
    Matrix *a = make(2, 3, std::vector<double>(6));
    EXPECT_EQ(matrix_mult(a, a), nullptr);
    Matrix *p = matrix_mult(a, make(3, 4, std::vector<double>(12)));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->rows, 2u);
    EXPECT_EQ(p->cols, 4u);
}

TEST(MatrixMult, EmptyInnerDimensionGivesPositiveZeros) {
    Matrix *p = matrix_mult(matrix_alloc(2, 0), matrix_alloc(0, 3));
    ASSERT_EQ(p->rows, 2u);
    ASSERT_EQ(p->cols, 3u);
    for (double v : cells(p)) {
        EXPECT_EQ(v, 0.0);
        // -0.0 compares equal to 0.0, so the check above can't tell them apart; only the sign bit
        // can.
        EXPECT_FALSE(std::signbit(v));
    }
}

// 0 * -3 is -0.0 by itself. The sum must start from +0.0, since +0.0 + -0.0 is +0.0, and not from
// the first product.
TEST(MatrixMult, ZeroTimesNegativeIsPositiveZero) {
    Matrix *p = matrix_mult(make(1, 1, {0}), make(1, 1, {-3}));
    EXPECT_EQ(p->values[0][0], 0.0);
    EXPECT_FALSE(std::signbit(p->values[0][0]));
}

// Values near +-2^31 make products near 2^62, where each addition rounds:
// any other order of summation, or a fused multiply-add, changes the bits.
TEST(MatrixMult, BitForBitTheReferenceLoopNearTheIntLimits) {
    std::mt19937_64 random(2024);
    const int64_t big = int64_t(1) << 31;
    struct Shape {
        uint32_t m, k, n;
    };
    // Sizes that leave remainders against a 6 x 8 register tile: 17 rows are two tiles and 5 over,
    // 13 columns one tile and 5 over, and 5 rows never fill a tile. Depths 31 and 257 also leave
    // steps over after groups of four.
    for (Shape s : {Shape{1, 1, 1}, {3, 7, 5}, {17, 31, 13}, {64, 100, 33}, {5, 257, 9}}) {
        Matrix *a = randomMatrix(s.m, s.k, random, -big, big - 1);
        Matrix *b = randomMatrix(s.k, s.n, random, -big, big - 1);
        EXPECT_TRUE(sameBits(cells(matrix_mult(a, b)), plainProduct(a, b)))
            << s.m << "x" << s.k << "x" << s.n;
    }
}

TEST(MatrixMult, OrderOfSummationIsVisibleInTheseValues) {
    // (2^53 + 1) cannot be held: 2^53 + 1 + 1 summed left to right stays 2^53,
    // while 1 + 1 + 2^53 gives 2^53 + 2. The product keeps the left-to-right sum.
    const double big = 9007199254740992.0; // 2^53
    Matrix *a = make(1, 3, {big, 1, 1});
    // A column of ones makes each product equal to the left operand's value, so the result depends
    // only on the order in which those values are added.
    Matrix *b = make(3, 1, {1, 1, 1});
    EXPECT_EQ(matrix_mult(a, b)->values[0][0], big);
    Matrix *c = make(1, 3, {1, 1, big});
    EXPECT_EQ(matrix_mult(c, b)->values[0][0], big + 2);
}

} // namespace

namespace {

// The transpose and the sum run a worker for each million cells past the
// first, up to the CPUs: on 4 CPUs 2048 x 2048 cells run 4, 300 x 300 one.
TEST(MatrixOperations, RunAWorkerForEachMillionCellsUpToTheCpus) {
    // 2048 x 2048 is 4,194,304 cells, enough for four workers; 300 x 300 is 90,000, well under the
    // first million, so it stays on one.
    for (auto [side, workers] : {std::pair{2048u, 4u}, std::pair{300u, 1u}}) {
        std::mt19937_64 random(side);
        Matrix *m = randomMatrix(side, side, random, -1000, 1000);
        // The result is released inside the measured call, so the large results don't pile up:
        // each takes 32 MiB of doubles at side 2048. m itself must live until both measurements
        // are done.
        const PhaseWorkers transposed = phaseWorkersWhile(4, [&] { matrix_release(matrix_transpose(m)); });
        const PhaseWorkers summed = phaseWorkersWhile(4, [&] { matrix_release(matrix_add(m, m)); });
        EXPECT_EQ(transposed.most, workers) << "transpose of " << side;
        EXPECT_EQ(summed.most, workers) << "sum of " << side;
        // The transpose and the sum report under the same phase label, so each needs a measurement
        // of its own to be told apart.
        EXPECT_EQ(transposed["sum or transpose: rows"], workers) << "transpose of " << side;
        EXPECT_EQ(summed["sum or transpose: rows"], workers) << "sum of " << side;
        matrix_release(m);
    }
}

} // namespace
