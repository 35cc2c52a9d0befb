// Products in bands against the plain loop, bit for bit: each band told when
// final, the threads' other work done, b's panels packed by each band or
// once onto b's own rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "matrix.h"
#include "multiply.h"
#include "test_matrices.h"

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
    struct Shape {
        size_t m, k, n;
    };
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

} // namespace
