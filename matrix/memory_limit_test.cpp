// matcalc under a container's memory limit, in a memory cgroup that the test
// makes (as root, where a cgroup file system is writable). Linux never fails
// an allocation there; it kills the process that touches more pages than the
// limit leaves. A run that can't fit must end as an allocation failure does:
// "matcalc: out of memory", status 1, nothing on standard output, no signal.
// A run that fits must give the bytes it gives without a limit, even where
// the page cache of its input files fills the cgroup.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "emulator.h"
#include "memory_budget.h"
#include "output_in_memory.h"
#include "platform/system.h"
#include "run_program.h"
#include "sanitizers.h"
#include "temp_dir.h"
#include "test_cgroup.h"

namespace {

constexpr long long MB = 1000000, MiB = 1 << 20;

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

// Why the programs can't be run under a real limit here, or "".
std::string whyNoLimitHere() {
    if (!cgroupsExist) return "memory cgroups are Linux's";
    if (UNDER_ADDRESS_SANITIZER || UNDER_THREAD_SANITIZER)
        return "the sanitizer's own memory is beyond what the program plans";
    if (UNDER_EMULATOR) return "the emulator's own memory is beyond what the program plans";
    TestCgroup probe("memory", "memory.max", "max\n", "memory.limit_in_bytes", "-1\n");
    return probe.why;
}

// `format` with its one number: GCC 12 warns of overlapping copies, falsely,
// in a string built with + from text and a number on some targets.
std::string withNumber(const char *format, long long n) {
    char text[256];
    snprintf(text, sizeof text, format, n);
    return text;
}

// A cgroup of its own limited to `limit` bytes.
struct LimitedCgroup : TestCgroup {
    explicit LimitedCgroup(long long limit)
        : TestCgroup("memory", "memory.max", std::to_string(limit) + "\n", "memory.limit_in_bytes",
                     std::to_string(limit) + "\n") {}
};

// matcalc run as it runs without a limit, its output in the file `out`.
std::string freeRun(const TempDir &dir, const std::vector<std::string> &args) {
    RunOptions free;
    free.stdoutPath = dir.path("free.out");
    const RunResult r = runProgram(MATCALC_PATH, args, free);
    EXPECT_EQ(r.status, 0) << r.err;
    return readWholeFile(free.stdoutPath);
}

// What a run under a limit must give: the bytes of a run without one, or
// "matcalc: out of memory", status 1, and nothing on standard output; never a
// signal. True when it gave the bytes.
bool completedOrOutOfMemory(const RunResult &r, const std::string &out, const std::string &expected,
                            const std::string &name) {
    EXPECT_EQ(r.signal, 0) << name << ": killed";
    if (r.status == 0) {
        EXPECT_EQ(r.err, "") << name;
        EXPECT_TRUE(out == expected) << name << ": other bytes";
        return true;
    }
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "matcalc: out of memory\n") << name;
    EXPECT_EQ(out, "") << name;
    return false;
}

TEST(MemoryLimit, ARunThatCantFitIsOutOfMemoryAndOneThatFitsGivesItsBytes) {
    if (const std::string why = whyNoLimitHere(); !why.empty()) GTEST_SKIP() << why;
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
        LimitedCgroup cgroup(run.limit);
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

// The limit is read again at every plan, so a larger limit leaves at least
// the room of a smaller one: an add that fits at one limit fits at every
// larger one. (The reader once cut its ranges by the room and then took the
// sum's rows from it, and failed in a window above the smallest limit.)
TEST(MemoryLimit, ARunThatFitsALimitFitsEveryLargerOne) {
    if (const std::string why = whyNoLimitHere(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const std::string big = writeMatrixFile(dir, "big.txt", 4000, -1000, 1000);
    const std::vector<std::string> add = {"add", big, big};
    const std::string expected = freeRun(dir, add);
    bool fitted = false;
    for (long long limit = 140 * MiB; limit <= 176 * MiB; limit += 4 * MiB) {
        LimitedCgroup cgroup(limit);
        ASSERT_TRUE(cgroup.made()) << cgroup.why;
        RunOptions limited;
        limited.cgroupProcs = cgroup.procs();
        limited.stdoutPath = dir.path("limited.out");
        const RunResult r = runProgram(MATCALC_PATH, add, limited);
        const std::string name = withNumber("add under %lld MiB", limit / MiB);
        const bool completed = completedOrOutOfMemory(r, readWholeFile(limited.stdoutPath), expected, name);
        EXPECT_TRUE(completed || !fitted) << name << ": refused, where a smaller limit was not";
        fitted = fitted || completed;
    }
    EXPECT_TRUE(fitted) << "no limit up to 176 MiB fitted the add";
}

// What a run takes without planning it, beside its small blocks and its
// buffers' first pages, is within the allowance each run is held back for
// it (memory_budget.h): its program, its threads' stacks and the C
// library's own. A product of 200 x 200, on every CPU, plans nothing that
// large.
TEST(MemoryLimit, ARunThatPlansNothingIsChargedLessThanTheAllowanceForIt) {
    if (const std::string why = whyNoLimitHere(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const std::string small = writeMatrixFile(dir, "small.txt", 200, -1000, 1000);
    LimitedCgroup cgroup(1024 * MiB);
    ASSERT_TRUE(cgroup.made()) << cgroup.why;
    RunOptions limited;
    limited.cgroupProcs = cgroup.procs();
    limited.stdoutPath = "/dev/null";
    const RunResult r = runProgram(MATCALC_PATH, {"mult", small, small}, limited);
    EXPECT_EQ(r.status, 0) << r.err;
    const long long peak = cgroup.number(cgroup.v2 ? "memory.peak" : "memory.max_usage_in_bytes");
    if (peak < 0) GTEST_SKIP() << "the cgroup keeps no peak here";
    EXPECT_LE(uint64_t(peak), programAndStacks + mostUnchecked);
}

// Runs side by side in one limit that holds fewer of them, in its cgroup or
// in cgroups below it: each plans what is left once the others' plans are
// charged, so each gives its bytes or says it is out of memory, and none is
// killed. And a run that starts as one that was refused ends gets the memory
// that run gives back.
TEST(MemoryLimit, RunsThatShareALimitAreNeverKilled) {
    if (const std::string why = whyNoLimitHere(); !why.empty()) GTEST_SKIP() << why;
    TempDir dir;
    const std::string a = writeMatrixFile(dir, "a.txt", 2000, -2147483648LL, 2147483647LL);
    const std::string b = writeMatrixFile(dir, "b.txt", 2000, -2147483648LL, 2147483647LL);
    const std::vector<std::string> mult = {"mult", a, b}; // some 115 MiB
    const std::string expected = freeRun(dir, mult);
    // Four mults, each in the cgroup of `procs` for its number: how many
    // gave their bytes (the others said they were out of memory).
    auto sideBySide = [&](const std::string &where, auto procsOf) {
        constexpr int runs = 4;
        RunResult results[runs];
        std::vector<std::thread> threads;
        for (int i = 0; i < runs; ++i)
            threads.emplace_back([&, i] {
                RunOptions limited;
                limited.cgroupProcs = procsOf(i);
                limited.stdoutPath = dir.path(withNumber("side-%lld.out", i));
                limited.secondsLimit = 120;
                results[i] = runProgram(MATCALC_PATH, mult, limited);
            });
        for (std::thread &thread : threads) thread.join();
        int completed = 0;
        for (int i = 0; i < runs; ++i)
            completed += completedOrOutOfMemory(results[i], readWholeFile(dir.path(withNumber("side-%lld.out", i))),
                                                expected, withNumber("run %lld of 4 ", i) + where);
        return completed;
    };
    {
        LimitedCgroup cgroup(240 * MiB);
        ASSERT_TRUE(cgroup.made()) << cgroup.why;
        EXPECT_GE(sideBySide("in 240 MiB", [&](int) { return cgroup.procs(); }), 1);
    }
    {
        // The limit on a parent, two runs in each of two cgroups below it
        // that set none of their own.
        LimitedCgroup parent(240 * MiB);
        ASSERT_TRUE(parent.made()) << parent.why;
        const TestCgroup a(parent, "memory", "memory.max", "max\n", "memory.limit_in_bytes", "-1\n");
        const TestCgroup b(parent, "memory", "memory.max", "max\n", "memory.limit_in_bytes", "-1\n");
        ASSERT_TRUE(a.made() && b.made()) << a.why << b.why;
        EXPECT_GE(sideBySide("in sibling cgroups under 240 MiB", [&](int i) { return (i % 2 ? a : b).procs(); }), 1);
    }
    // The mult fits in 130 MiB, the transpose holds 128 MB when it
    // is refused and needs 256: the limit holds the one with 70 MiB to spare,
    // for what a loaded machine leaves charged to the cgroup between runs,
    // and never the other. (At 170 MiB a loaded machine once refused all
    // three mults; not seen here since, in 12 runs side by side.)
    LimitedCgroup cgroup(200 * MiB);
    ASSERT_TRUE(cgroup.made()) << cgroup.why;
    RunOptions limited;
    limited.cgroupProcs = cgroup.procs();
    limited.stdoutPath = dir.path("after.out");
    for (int round = 0; round < 3; ++round) {
        // The transpose holds its 4000 x 4000 matrix (128 MB) when it is refused.
        const std::string big = round == 0 ? writeMatrixFile(dir, "big.txt", 4000, -1000, 1000) : dir.path("big.txt");
        const RunResult refused = runProgram(MATCALC_PATH, {"transpose", big}, limited);
        EXPECT_EQ(refused.err, "matcalc: out of memory\n");
        const RunResult r = runProgram(MATCALC_PATH, mult, limited);
        EXPECT_EQ(r.status, 0) << "round " << round << ": " << r.err;
        EXPECT_TRUE(readWholeFile(limited.stdoutPath) == expected) << "round " << round;
    }
}

// Output to a file on tmpfs is memory that the cgroup is charged for: each
// piece is planned before it is written, and the piece that can't be ends
// the run as a failed write does, with the text before it written.
TEST(MemoryLimit, OutputKeptInMemoryEndsAsAFailedWriteWhereItCantFit) {
    if (const std::string why = whyNoLimitHere(); !why.empty()) GTEST_SKIP() << why;
    // Whether /dev/shm is a memory file system is read from the mounts,
    // not asked of the function the program asks.
    if (!memoryFileSystemAt("/dev/shm")) GTEST_SKIP() << "/dev/shm is not a memory file system here";
    const std::string out = withNumber("/dev/shm/matcalc-test-%lld.out", getpid());
    const int probe = open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(probe, 0) << strerror(errno);
    EXPECT_TRUE(outputTo(probe).inMemory) << "a file on /dev/shm not seen as kept in memory";
    close(probe);
    TempDir dir;
    const std::string big = writeMatrixFile(dir, "big.txt", 4000, -1000, 1000);
    // The matrix and its transpose take 256 MB, which 300 MiB holds, with
    // some 30 MB to spare for the 70 MB of text.
    const std::vector<std::string> transpose = {"transpose", big};
    const std::string expected = freeRun(dir, transpose);
    LimitedCgroup cgroup(300 * MiB);
    ASSERT_TRUE(cgroup.made()) << cgroup.why;
    RunOptions limited;
    limited.cgroupProcs = cgroup.procs();
    limited.stdoutPath = out;
    const RunResult r = runProgram(MATCALC_PATH, transpose, limited);
    const std::string written = readWholeFile(out);
    remove(out.c_str());
    EXPECT_EQ(r.signal, 0) << "killed";
    EXPECT_EQ(r.status, 1);
    std::string message = "matcalc: write error: ";
    message += strerror(ENOMEM); // "Cannot allocate memory" in glibc, "Out of memory" in musl
    EXPECT_EQ(r.err, message + "\n");
    EXPECT_LT(written.size(), expected.size());
    EXPECT_TRUE(expected.compare(0, written.size(), written) == 0) << "not the start of the transpose's text";
}

} // namespace
