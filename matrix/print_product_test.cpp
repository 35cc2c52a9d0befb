// The product printed while it is computed: the bytes of the product printed
// once done, on the workers the product is worth, whether it is printed in
// bands (several threads and rows for several bands) or after the product.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <random>
#include <string>

#include "cpu.h"
#include "emulator.h"
#include "platform/system.h"
#include "print/print.h"
#include "print_product.h"
#include "print_product_test_hooks.h"
#include "run_program.h"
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
        unsigned workers; // on 16 CPUs
        bool inBands;
    };
    std::mt19937_64 random(5);
    static std::atomic<size_t> bands;
    bandsPrintedHook.store([](size_t count) { bands.store(count); });
    // Rows for several bands on threads enough, whatever the inner dimension;
    // too few threads; one band's rows; one thread.
    for (const Shape &s : {Shape{600, 1600, 500, 16, true}, Shape{600, 64, 2000, 16, true},
                           Shape{256, 256, 256, 4, false}, Shape{150, 4096, 512, 16, false},
                           Shape{200, 40, 30, 1, false}}) {
        Matrix *a = randomMatrix(s.m, s.k, random, -1000, 1000);
        Matrix *b = randomMatrix(s.k, s.n, random, -1000, 1000);
        Matrix *c = matrix_mult(a, b);
        const std::string expected = standardOutputOf([&] { return printMatrix(c); });
        std::string printed;
        bands.store(0);
        const PhaseWorkers seen =
            phaseWorkersWhile(16, [&] { printed = standardOutputOf([&] { return printProduct(a, b); }); });
        EXPECT_EQ(seen.most, s.workers) << s.m << "x" << s.k << "x" << s.n;
        // In bands, each phase on workers of its own: the bands' steps, the
        // formatting that their threads do where they would wait, and what
        // is left of a band's formatting once it is done.
        if (s.inBands) {
            EXPECT_GE(seen["product: a step's blocks"], 2u) << s.m << "x" << s.k << "x" << s.n;
            EXPECT_EQ(seen["product: work beside the steps"], s.workers) << s.m << "x" << s.k << "x" << s.n;
            EXPECT_GE(seen["printed band: formatting finished"], 2u) << s.m << "x" << s.k << "x" << s.n;
        }
        EXPECT_TRUE(printed == expected) << s.m << "x" << s.k << "x" << s.n;
        EXPECT_EQ(bands.load() > 1, s.inBands) << s.m << "x" << s.k << "x" << s.n << ": " << bands.load() << " bands";
        matrix_release(a), matrix_release(b), matrix_release(c);
    }
    bandsPrintedHook.store(nullptr);
}

// A small product, printed as matcalc prints it, never asks the CPU for its
// caches: a CPUID traps to the hypervisor in a virtual machine, and the 2 x 3
// example would wait for it. Run in a process of its own (this program again,
// on the helper below alone), which has asked nothing before.
TEST(PrintProduct, ASmallProductNeverAsksTheCpuForItsCaches) {
    if (!systemHasProcFiles) GTEST_SKIP() << "runs this program again through Linux's /proc/self/exe";
    if (UNDER_EMULATOR) GTEST_SKIP() << "/proc/self/exe is the emulator";
    const RunResult r = runProgram("/proc/self/exe", {"--gtest_also_run_disabled_tests",
                                                      "--gtest_filter=PrintProduct.DISABLED_SmallProductsAlone"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("[  PASSED  ] 1 test"), std::string::npos) << r.out;
}

TEST(PrintProduct, DISABLED_SmallProductsAlone) {
    std::mt19937_64 random(3);
    for (uint32_t side : {2u, 3u, 40u}) {
        Matrix *a = randomMatrix(side, side + 1, random, -1000, 1000);
        Matrix *b = randomMatrix(side + 1, side, random, -1000, 1000);
        matrix_release(matrix_mult(a, b));
        standardOutputOf([&] { return printProduct(a, b); });
        matrix_release(a), matrix_release(b);
    }
    EXPECT_FALSE(cacheSizesAsked());
}

} // namespace
