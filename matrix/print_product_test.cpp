// The product printed while it is computed: the bytes of the product printed
// once done, on the workers the product is worth, whether it is printed in
// bands (an inner dimension long enough for the printer to keep pace) or
// after the product.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>

#include "matrix_io.h"
#include "print_product.h"
#include "temp_dir.h"
#include "test_matrices.h"
#include "workers_seen.h"

namespace {

// What `print` sends to standard output, which is a file meanwhile.
template <class Print> std::string standardOutputOf(const Print &print) {
    TempDir dir;
    const std::string path = dir.write("out", "");
    fflush(stdout);
    const int saved = dup(STDOUT_FILENO), file = open(path.c_str(), O_WRONLY | O_CLOEXEC);
    dup2(file, STDOUT_FILENO);
    close(file);
    EXPECT_TRUE(print());
    dup2(saved, STDOUT_FILENO);
    close(saved);
    return readWholeFile(path);
}

TEST(PrintProduct, TheBytesOfTheProductPrintedOnceDoneOnTheWorkersItIsWorth) {
    struct Shape {
        uint32_t m, k, n;
        unsigned workers; // on 4 CPUs
    };
    std::mt19937_64 random(5);
    // 600 x 1600 x 500 is printed in bands; 256^3 after the product.
    for (const Shape &s : {Shape{600, 1600, 500, 4}, Shape{256, 256, 256, 4}, Shape{50, 40, 30, 1}}) {
        Matrix *a = randomMatrix(s.m, s.k, random, -1000, 1000);
        Matrix *b = randomMatrix(s.k, s.n, random, -1000, 1000);
        Matrix *c = matrix_mult(a, b);
        const std::string expected = standardOutputOf([&] { return printMatrix(c); });
        std::string printed;
        EXPECT_EQ(workersWhile(4, [&] { printed = standardOutputOf([&] { return printProduct(a, b); }); }), s.workers)
            << s.m << "x" << s.k << "x" << s.n;
        EXPECT_TRUE(printed == expected) << s.m << "x" << s.k << "x" << s.n;
        matrix_release(a), matrix_release(b), matrix_release(c);
    }
}

} // namespace
