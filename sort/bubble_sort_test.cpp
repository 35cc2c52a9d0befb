#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "read_argument.h"
#include "sort.h"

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
