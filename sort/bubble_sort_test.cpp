#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "read_argument.h"
#include "sort.h"
#include "cpu.h"
#include "workers_seen.h"

namespace {

std::vector<int32_t> sorted(const std::vector<int32_t> &input) {
    int32_t *out = bubbleSort(input.data(), int32_t(input.size()));
    std::vector<int32_t> result(out, out + input.size());
    free(out);
    return result;
}

TEST(Swap, ExchangesTwoValues) {
    int32_t a = 3, b = -9;
    swap(&a, &b);
    EXPECT_EQ(a, -9);
    EXPECT_EQ(b, 3);
}

TEST(BubbleSort, LeavesItsInputAlone) {
    const std::vector<int32_t> input{5, -1, 3, 3, INT32_MIN, 0};
    std::vector<int32_t> copy = input;
    int32_t *out = bubbleSort(copy.data(), int32_t(copy.size()));
    EXPECT_NE(out, copy.data());
    EXPECT_EQ(copy, input);
    free(out);
}

// Sizes on both sides of one, two and three wavefronts of 48 passes in
// flight, and shapes that stress them.
TEST(BubbleSort, SortsLikeStableSort) {
    std::mt19937 random(5);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    std::uniform_int_distribution<int32_t> few(-3, 3);
    for (int size : {0, 1, 2, 3, 47, 48, 49, 50, 95, 96, 97, 143, 144, 145, 200, 1000, 3001}) {
        std::vector<std::vector<int32_t>> inputs(5, std::vector<int32_t>(static_cast<size_t>(size)));
        for (int i = 0; i < size; ++i) {
            inputs[0][i] = any(random);
            inputs[1][i] = few(random);
            inputs[2][i] = i;
            inputs[3][i] = size - i;
            inputs[4][i] = i % 3 == 0 ? INT32_MAX : (i % 3 == 1 ? INT32_MIN : 0);
        }
        for (const std::vector<int32_t> &input : inputs) {
            std::vector<int32_t> expected = input;
            std::stable_sort(expected.begin(), expected.end());
            ASSERT_EQ(sorted(input), expected) << "size " << size;
        }
    }
}

// Wavefronts handed from worker to worker: few wavefronts per worker, more
// workers than wavefronts, and sizes that end a wavefront inside a handoff.
TEST(BubbleSort, OnSeveralWorkersSortsAsOnOne) {
    std::mt19937 random(9);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    for (int size : {97, 145, 500, 2049, 6000}) {
        std::vector<int32_t> input(static_cast<size_t>(size));
        for (int32_t &x : input) x = any(random);
        int32_t *alone = bubbleSortWith(input.data(), size, 1);
        for (unsigned workers : {2u, 3u, 7u, 200u}) {
            int32_t *shared = bubbleSortWith(input.data(), size, workers);
            ASSERT_EQ(std::vector<int32_t>(shared, shared + size), std::vector<int32_t>(alone, alone + size))
                << "size " << size << " on " << workers;
            free(shared);
        }
        std::vector<int32_t> expected = input;
        std::sort(expected.begin(), expected.end());
        ASSERT_EQ(std::vector<int32_t>(alone, alone + size), expected) << "size " << size;
        free(alone);
    }
}

TEST(ReadArgument, ReadsLikeAtoiAndRejectsWhatIsOutOfRange) {
    struct Case {
        const char *text;
        bool ok;
        int32_t value;
    };
    for (Case c : {Case{"7x", true, 7}, {"abc", true, 0}, {" \t-12", true, -12}, {"+3", true, 3},
                   {"", true, 0}, {"2147483647", true, INT32_MAX}, {"-2147483648", true, INT32_MIN},
                   {"00000000000000000005", true, 5}, {"2147483648", false, 0},
                   {"-2147483649", false, 0}, {"99999999999999999999", false, 0}}) {
        int32_t value = -1;
        EXPECT_EQ(readArgument(c.text, &value), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(value, c.value) << c.text;
        }
    }
}

// A long list is read in parts on several threads: every value as one reader
// would read it, and, wherever the parts fall, the first text out of range.
TEST(ReadArgument, ManyTextsInPartsGiveTheValuesAndTheFirstFault) {
    const int32_t count = 10007;
    auto valueOf = [](int32_t i) { return int32_t(int64_t(i) * 214729 + INT32_MIN); }; // from INT32_MIN up
    std::vector<std::string> texts;
    for (int32_t i = 0; i < count; ++i) texts.push_back(std::to_string(valueOf(i)));
    struct Case {
        std::vector<int32_t> outOfRange;
        int32_t first;
    };
    for (const Case &c : {Case{{}, count}, Case{{7000, 2500}, 2500}, Case{{count - 1}, count - 1}, Case{{0, 1}, 0}}) {
        std::vector<std::string> given = texts;
        for (int32_t i : c.outOfRange) given[size_t(i)] = "2147483648";
        std::vector<const char *> pointers;
        for (const std::string &text : given) pointers.push_back(text.c_str());
        for (unsigned workers : {1u, 3u, 7u, 64u}) {
            std::vector<int32_t> values(count, -1);
            EXPECT_EQ(readArgumentsWith(pointers.data(), count, values.data(), workers), c.first) << workers << " workers";
            for (int32_t i = 0; i < c.first; ++i)
                ASSERT_EQ(values[size_t(i)], valueOf(i)) << i;
        }
    }
}

} // namespace

namespace {

// numsort's arguments are read on a worker for each 4096 past the first
// 4096, up to the CPUs: on 4 CPUs 16 384 of them run 4, 1000 one.
TEST(ReadArguments, ManyAreReadOnAWorkerForEach4096UpToTheCpus) {
    for (auto [many, workers] : {std::pair{16384, 4u}, std::pair{1000, 1u}}) {
        const int count = many; // a binding can't be captured (clang 14)
        std::vector<std::string> texts;
        for (int i = 0; i < count; ++i) texts.push_back(std::to_string(i * 7919 % 20001 - 10000));
        std::vector<const char *> pointers;
        for (const std::string &text : texts) pointers.push_back(text.c_str());
        std::vector<int32_t> values(static_cast<size_t>(count));
        const PhaseWorkers seen =
            phaseWorkersWhile(4, [&] { EXPECT_EQ(readArguments(pointers.data(), count, values.data()), count); });
        EXPECT_EQ(seen.most, workers) << count;
        EXPECT_EQ(seen["numsort: arguments read"], workers) << count;
        EXPECT_EQ(values[1], 7919 % 20001 - 10000);
    }
}

// The passes of a sort run on a worker for each 2^26 compare-exchanges past
// the first 2^26, up to the CPUs, where the CPU has the wavefront path: on 4
// CPUs 24 000 numbers run 4, 2000 one.
TEST(BubbleSort, ALargeSortRunsAWorkerForEachShareOfExchangesUpToTheCpus) {
#if defined(__x86_64__) || defined(__i386__)
    if (!cpuHasAvx2()) GTEST_SKIP() << "the passes run side by side on CPUs with AVX2 only";
#else
    GTEST_SKIP() << "the passes run side by side on x86 CPUs with AVX2 only";
#endif
    for (auto [length, workers] : {std::pair{24000, 4u}, std::pair{2000, 1u}}) {
        const int size = length; // a binding can't be captured (clang 14)
        std::vector<int32_t> table(static_cast<size_t>(size));
        for (int i = 0; i < size; ++i) table[size_t(i)] = int32_t((i * 7919) % 20011) - 10000;
        int32_t *sorted = nullptr;
        const PhaseWorkers seen = phaseWorkersWhile(4, [&] { sorted = bubbleSort(table.data(), size); });
        EXPECT_EQ(seen.most, workers) << size;
        if (workers > 1) {
            EXPECT_EQ(seen["bubble sort: passes"], workers) << size;
        }
        ASSERT_NE(sorted, nullptr);
        std::sort(table.begin(), table.end());
        EXPECT_TRUE(std::equal(table.begin(), table.end(), sorted)) << size;
        free(sorted);
    }
}

} // namespace
