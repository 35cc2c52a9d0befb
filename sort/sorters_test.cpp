// Runs the built numsort and ordalin.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "run_program.h"

#include <unistd.h>

namespace {

// Builds the output expected of a run, one decimal a line; no values give an empty string, as
// numsort prints nothing for them.
std::string lines(const std::vector<int64_t> &values) {
    std::string text;
    for (int64_t v : values) text += std::to_string(v) + "\n";
    return text;
}

TEST(Numsort, SortsItsArguments) {
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Besides order and duplicates, these fix the reading: "7x" stops at the x and gives 7, while
    // "abc" and "" have no digits and give 0. The last case holds both ends of the 32-bit range.
    for (const Case &c : std::vector<Case>{
             {{}, ""},
             {{"3", "-1", "2"}, "-1\n2\n3\n"},
             {{"5", "5", "1"}, "1\n5\n5\n"},
             {{"7x", "abc"}, "0\n7\n"},
             {{"4"}, "4\n"},
             {{" 12", "+3", ""}, "0\n3\n12\n"},
             {{"2147483647", "-2147483648", "0"}, "-2147483648\n0\n2147483647\n"},
         }) {
        RunResult r = runProgram(NUMSORT_PATH, c.args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
    }
}

TEST(Numsort, RandomInputsMatchStableSort) {
    std::mt19937 random(11);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int32_t> few(-5, 5);
    // 5000 is more than the 4096 texts that readArguments counts for each worker.
    for (int size : {10, 100, 1000, 5000}) {
        for (int kind = 0; kind < 4; ++kind) {
            std::vector<int64_t> values(static_cast<size_t>(size));
            // Kind 0 spans the full range, kind 1 has only eleven distinct values and so many
            // duplicates, kind 2 is already ascending and kind 3 descends from 0.
            for (int i = 0; i < size; ++i)
                values[i] = kind == 0 ? any(random) : kind == 1 ? few(random) : kind == 2 ? i : -i;
            std::vector<std::string> args;
            for (int64_t v : values) args.push_back(std::to_string(v));
            // Sorted only after args was filled, so the program still gets the numbers in their
            // first order.
            std::stable_sort(values.begin(), values.end());
            RunResult r = runProgram(NUMSORT_PATH, args);
            ASSERT_EQ(r.status, 0);
            ASSERT_EQ(r.out, lines(values)) << "size " << size << " kind " << kind;
        }
    }
}

TEST(Numsort, ANumberOutOfRangeIsAnError) {
    // One past each end of the range, then a number too long for 64 bits as well.
    for (const char *bad : {"2147483648", "-2147483649", "123456789012345678901234567890"}) {
        RunResult r = runProgram(NUMSORT_PATH, {"1", bad, "2"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("numsort: ") + bad + ": out of range\n");
    }
}

TEST(Sorters, OutputThatCantBeWrittenIsAFailure) {
    // Each write to /dev/full fails with ENOSPC, which gives the message expected below.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full, which Linux and FreeBSD have";
    RunOptions full;
    full.stdoutPath = "/dev/full";
    RunResult n = runProgram(NUMSORT_PATH, {"2", "1"}, full);
    EXPECT_EQ(n.status, 1);
    EXPECT_EQ(n.err, "numsort: write error: No space left on device\n");
    RunResult o = runProgram(ORDALIN_PATH, {}, full);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "ordalin: write error: No space left on device\n");
}

// Close to the most the system passes to a program: some 2 MiB of arguments.
TEST(Numsort, AnArgumentListNearTheSystemsLimit) {
    const long limit = sysconf(_SC_ARG_MAX);
    // "99999" and its NUL, and its pointer: 8 bytes, as the kernel counts it
    // on a 64-bit system that runs a 32-bit build under an emulator.
    const size_t perArgument = 6 + sizeof(uint64_t);
    // A fifth of the limit is left for the environment and the rest. With a limit of 2097152,
    // 1677721 bytes at 14 each make 119837 arguments.
    const size_t count = size_t(limit * 8 / 10) / perArgument;
    std::mt19937 random(13);
    // No value takes more than five characters, sign included, so perArgument is an upper bound.
    std::uniform_int_distribution<int32_t> value(-9999, 99999);
    std::vector<std::string> args;
    std::vector<int64_t> values;
    for (size_t i = 0; i < count; ++i) {
        values.push_back(value(random));
        args.push_back(std::to_string(values.back()));
    }
    std::stable_sort(values.begin(), values.end());
    RunResult r = runProgram(NUMSORT_PATH, args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, lines(values));
}

TEST(Ordalin, PrintsItsTableSortedAndIgnoresArguments) {
    // The second run passes words that numsort would read as numbers; the output must be the same
    // for both.
    for (const std::vector<std::string> &args : {std::vector<std::string>{}, {"9", "x"}}) {
        RunResult r = runProgram(ORDALIN_PATH, args);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, "1\n45\n54\n234\n786\n1234\n");
        EXPECT_EQ(r.err, "");
    }
}

} // namespace
