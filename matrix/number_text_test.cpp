/*
 * Checks readInt32 against listed results and formatG against snprintf's "%g". For formatting, g()
 * and printfG() turn one value into text by the two routes and the strings are compared, first on
 * chosen edges, then on random values from a fixed seed.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "number_text.h"

namespace {

// formatG writes no terminating NUL, so the string is cut at the end pointer it returns, which
// also drops scratch bytes.
std::string g(double value) {
    char out[maxFormattedLength];
    return std::string(out, formatG(out, value));
}

std::string printfG(double value) {
    char out[64];
    snprintf(out, sizeof out, "%g", value);
    return out;
}

TEST(ReadInt32, ReadsLikeAtoi) {
    struct Case {
        const char *text;
        int32_t value;
    };
    for (Case c : {Case{"12", 12}, {"-4", -4}, {"+7", 7}, {"2.5", 2}, {"x", 0}, {"12abc", 12},
                   {"", 0}, {"-", 0}, {"\t 9", 9}, {"3\r", 3}, {"0000000000000000042", 42},
                   {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"--1", 0}}) {
        // No case expects -99, so a call that reports success without storing a value fails.
        int32_t value = -99;
        ASSERT_TRUE(readInt32(c.text, c.text + strlen(c.text), &value)) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(ReadInt32, RejectsValuesOutsideTheRange) {
    for (const char *text : {"2147483648", "-2147483649", "99999999999999999999999"}) {
        int32_t value;
        EXPECT_FALSE(readInt32(text, text + strlen(text), &value)) << text;
    }
}

TEST(FormatG, MatchesPrintfOnTheEdges) {
    // 1234565 and 1234575 are ties that go to the even digit, 1.23456e+06 and 1.23458e+06; 9999995
    // carries through all six digits to 1e+07. Comparing text lets NaN match itself.
    for (double v : {0.0, -0.0, 1.0, -1.0, 0.5, 999999.0, 999999.5, 1e6, 1234567.0, 1234565.0,
                     1234575.0, 9999995.0, 9999994.0, 123456789012.0, 9007199254740994.0,
                     4611686018427387904.0, -4611686018427387904.0, 18446744073709551616.0,
                     1e300, 1e-5, 0.0001, 123.456, -2147483648.0, 4.6116860184273879e18,
                     double(INFINITY), double(-INFINITY), double(NAN),
                     // around the powers of ten, where the exponent changes
                     9999999.0, 10000000.0, 99999950.0, 99999949.0, 999999500000.0, 1e18, 1e19,
                     9999999999999999e3, 18446744073709549568.0, -123456789.0, 120000000.0})
        EXPECT_EQ(g(v), printfG(v)) << v;
    EXPECT_EQ(g(1e6), "1e+06");
    EXPECT_EQ(g(1234567.0), "1.23457e+06");
    EXPECT_EQ(g(0.5), "0.5");
}

TEST(FormatG, MatchesPrintfOnRandomValues) {
    std::mt19937_64 random(99);
    std::uniform_int_distribution<uint64_t> bits;
    std::uniform_int_distribution<int64_t> whole(-(int64_t(1) << 62), int64_t(1) << 62);
    std::uniform_int_distribution<int> shift(0, 62);
    for (int i = 0; i < 200000; ++i) {
        uint64_t pattern = bits(random);
        double any;
        memcpy(&any, &pattern, sizeof any);
        ASSERT_EQ(g(any), printfG(any)) << pattern;
        // The random shift spreads the sizes; unshifted, nearly all values would have 18 or 19
        // digits.
        double integer = double(whole(random) >> shift(random));
        ASSERT_EQ(g(integer), printfG(integer)) << integer;
    }
}

} // namespace
