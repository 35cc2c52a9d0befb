// The blocked product against the plain loop, bit for bit, on shapes that
// straddle every block size, with every kernel and several thread counts.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "matrix.h"
#include "multiply.h"

namespace {

Matrix *randomMatrix(size_t rows, size_t cols, std::mt19937_64 &random) {
    // Values near +-2^31: products near 2^62, so every addition rounds and any
    // other order of summation, or a fused multiply-add, shows in the bits.
    std::uniform_int_distribution<int64_t> value(INT32_MIN, INT32_MAX);
    Matrix *m = matrix_alloc(uint32_t(rows), uint32_t(cols));
    for (size_t i = 0; i < rows; ++i)
        for (size_t j = 0; j < cols; ++j) m->values[i][j] = double(value(random));
    return m;
}

// The reference result: cells are appended row by row, the same order in which cells() lists a
// matrix, so the two vectors can be compared as one run of memory.
std::vector<double> plainProduct(const Matrix *a, const Matrix *b) {
    std::vector<double> out;
    for (uint32_t i = 0; i < a->rows; ++i)
        for (uint32_t j = 0; j < b->cols; ++j) {
            double sum = +0.0;
            for (uint32_t k = 0; k < a->cols; ++k) {
                // The volatile store makes the product round to a double before the addition;
                // without it the compiler could contract both steps into one fused multiply-add,
                // which rounds only once.
                volatile double product = a->values[i][k] * b->values[k][j];
                sum = sum + product;
            }
            out.push_back(sum);
        }
    return out;
}

std::vector<double> cells(const Matrix *m) {
    std::vector<double> out;
    for (uint32_t i = 0; i < m->rows; ++i) out.insert(out.end(), m->values[i], m->values[i] + m->cols);
    return out;
}

// One product: a is m x k, b is k x n and the result is m x n.
struct Shape {
    size_t m, k, n;
};

TEST(Multiply, BitForBitThePlainLoopAcrossBlockEdges) {
    const std::vector<Shape> shapes{
        {1, 1, 1},
        {kernelRows, blockDepth, kernelCols},
        {kernelRows - 1, blockDepth - 1, kernelCols - 1},
        {kernelRows + 1, blockDepth + 1, kernelCols + 1},
        {13, 2 * blockDepth + 1, 17},
        {blockRows - 1, 31, 11},
        {blockRows + 1, 7, 13},
        {2 * blockRows + 5, 3, 2 * kernelCols + 3},
        {3, 5, blockCols - 1},
        {3, 5, blockCols + 1},
        {37, 300, 29},
        {97, 61, 89},
    };
    std::mt19937_64 random(31);
    for (const Shape &s : shapes) {
        Matrix *a = randomMatrix(s.m, s.k, random);
        Matrix *b = randomMatrix(s.k, s.n, random);
        const std::vector<double> expected = plainProduct(a, b);
        for (Kernel kernel : {Kernel::best, Kernel::portable}) {
            // Some counts exceed the rows there are to share out: 16 threads against the single
            // row of 1x1x1.
            for (unsigned threads : {1u, 2u, 3u, 7u, 16u}) {
                // Each run gets its own result, so correct cells from the run before can't hide
                // cells that this one failed to write.
                Matrix *c = matrix_alloc(uint32_t(s.m), uint32_t(s.n));
                multiplyIntoWith(a, b, c, threads, kernel);
                std::vector<double> got = cells(c);
                // Compared as bytes, because == on doubles would accept -0.0 where the plain loop
                // gives +0.0.
                ASSERT_EQ(memcmp(got.data(), expected.data(), got.size() * sizeof(double)), 0)
                    << s.m << "x" << s.k << "x" << s.n << " threads " << threads
                    << (kernel == Kernel::best ? " best" : " portable");
            }
        }
    }
}

TEST(Multiply, EmptyInnerDimensionGivesPositiveZerosOnEveryThread) {
    Matrix *a = matrix_alloc(50, 0), *b = matrix_alloc(0, 70);
    Matrix *c = matrix_alloc(50, 70);
    multiplyIntoWith(a, b, c, 4, Kernel::best);
    // With no k to sum over, each of the 50 x 70 cells is an empty sum. The sign is tested apart,
    // as -0.0 == 0.0 holds.
    for (double v : cells(c)) ASSERT_TRUE(v == 0.0 && !std::signbit(v));
}

} // namespace
