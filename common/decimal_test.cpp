// The decimal writer against printf's "%d", on the edges of its two halves
// (below a million, and above) and across the range.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>

#include "decimal.h"

namespace {

std::string written(int32_t value) {
    char out[16];
    return std::string(out, writeInt32(out, value));
}

std::string printed(int32_t value) {
    char out[16];
    snprintf(out, sizeof out, "%d", value);
    return out;
}

TEST(WriteInt32, MatchesPrintf) {
    for (int32_t value : {0, 1, 9, 10, 99, 100, 999999, 1000000, 1000001, 9999999, 10000000, 100000000, 1000000000,
                          INT32_MAX, -1, -10, -999999, -1000000, -1000001, INT32_MIN + 1, INT32_MIN})
        EXPECT_EQ(written(value), printed(value)) << value;
    std::mt19937 random(17);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    for (int i = 0; i < 100000; ++i) {
        int32_t value = any(random);
        ASSERT_EQ(written(value), printed(value)) << value;
    }
}

} // namespace
