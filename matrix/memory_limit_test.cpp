// matcalc under a container's memory limit, in a memory cgroup that the test
// makes (as root, where a cgroup file system is writable). Linux never fails
// an allocation there; it kills the process that touches more pages than the
// limit leaves. A run that can't fit must end as an allocation failure does:
// "matcalc: out of memory", status 1, nothing on standard output, no signal.
// A run that fits must give the bytes it gives without a limit, even where
// the page cache of its input files fills the cgroup.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "emulator.h"
#include "platform.h"
#include "run_program.h"
#include "sanitizers.h"
#include "temp_dir.h"
#include "test_cgroup.h"

namespace {

constexpr long long MB = 1000000;

// Writes a rows x cols matrix file of values spread over [low, high].
std::string writeMatrixFile(const TempDir &dir, const std::string &name, int n, long long low, long long high) {
    const std::string path = dir.path(name);
    FILE *file = fopen(path.c_str(), "w");
    fprintf(file, "%d %d\n", n, n);
    const unsigned long long span = (unsigned long long)(high - low) + 1;
    unsigned long long state = 88172645463325252ull;
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) {
            state ^= state << 13, state ^= state >> 7, state ^= state << 17;
            fprintf(file, j ? " %lld" : "%lld", low + (long long)(state % span));
        }
        fputc('\n', file);
    }
    fclose(file);
    return path;
}

struct LimitRun {
    const char *name;
    std::vector<std::string> args;
    long long limit;
    bool fits;
    std::vector<std::string> copies; // files copied inside the cgroup first, as file.inside, then read
};

TEST(MemoryLimit, ARunThatCantFitIsOutOfMemoryAndOneThatFitsGivesItsBytes) {
    if (!PLATFORM_LINUX) GTEST_SKIP() << "memory cgroups are Linux's";
    if (UNDER_ADDRESS_SANITIZER || UNDER_THREAD_SANITIZER)
        GTEST_SKIP() << "the sanitizer's own memory is beyond what the program plans";
    if (UNDER_EMULATOR) GTEST_SKIP() << "the emulator's own memory is beyond what the program plans";
    {
        TestCgroup probe("memory", "memory.max", "max\n", "memory.limit_in_bytes", "-1\n");
        if (!probe.made()) GTEST_SKIP() << probe.why;
    }
    TempDir dir;
    const std::string big = writeMatrixFile(dir, "big.txt", 4000, -1000, 1000);      // 128 MB as a matrix
    const std::string small = writeMatrixFile(dir, "small.txt", 1000, -1000, 1000); // 8 MB
    const std::string wideA = writeMatrixFile(dir, "wide-a.txt", 2000, -2147483648LL, 2147483647LL); // 44 MB of text
    const std::string wideB = writeMatrixFile(dir, "wide-b.txt", 2000, -2147483648LL, 2147483647LL);
    // Half the sides and a quarter of the limits of 8000 x 8000 under 600 MB
    // and 400 MB, 2000 x 2000 under 400 MB, 4000 x 4000 under 300 MB.
    const std::vector<LimitRun> runs = {
        {"mult of 4000 x 4000 files under 150 MB", {"mult", big, big}, 150 * MB, false, {}},
        {"transpose of a 4000 x 4000 file under 100 MB", {"transpose", big}, 100 * MB, false, {}},
        {"mult of 1000 x 1000 files under 100 MB", {"mult", small, small}, 100 * MB, true, {}},
        {"add of 2000 x 2000 files of the whole int range (88 MB of text in the page cache) under 75 MB",
         {"add", wideA + ".inside", wideB + ".inside"},
         75 * MB,
         true,
         {wideA, wideB}},
    };
    for (const LimitRun &run : runs) {
        TestCgroup cgroup("memory", "memory.max", std::to_string(run.limit) + "\n", "memory.limit_in_bytes",
                          std::to_string(run.limit) + "\n");
        ASSERT_TRUE(cgroup.made()) << cgroup.why;
        RunOptions limited;
        limited.cgroupProcs = cgroup.procs();
        limited.stdoutPath = dir.path("limited.out");
        limited.secondsLimit = 120;
        for (const std::string &file : run.copies) {
            // Written from inside, its pages are the cgroup's.
            const RunResult copy = runProgram("cp", {file, file + ".inside"}, limited);
            ASSERT_EQ(copy.status, 0) << run.name << ": " << copy.err;
        }
        const RunResult r = runProgram(MATCALC_PATH, run.args, limited);
        const std::string out = readWholeFile(limited.stdoutPath);
        EXPECT_EQ(r.signal, 0) << run.name << ": killed";
        if (run.fits) {
            RunOptions free;
            free.stdoutPath = dir.path("free.out");
            const RunResult clean = runProgram(MATCALC_PATH, run.args, free);
            EXPECT_EQ(r.status, 0) << run.name << ": " << r.err;
            EXPECT_EQ(r.err, "") << run.name;
            EXPECT_EQ(clean.status, 0) << run.name;
            EXPECT_TRUE(out == readWholeFile(free.stdoutPath)) << run.name << ": other bytes";
        } else {
            EXPECT_EQ(r.status, 1) << run.name;
            EXPECT_EQ(r.err, "matcalc: out of memory\n") << run.name;
            EXPECT_EQ(out, "") << run.name;
        }
        for (const std::string &file : run.copies) remove((file + ".inside").c_str());
    }
}

} // namespace
