/*
 * Checks the number formatter against the C library: each value or run is formatted both ways and
 * the two texts must be equal. Single values go through formatG and its fallback formatGOther.
 * Runs go through formatRun, which takes groups of four only where AVX2 is built in and the CPU
 * has it, so elsewhere the same tests exercise formatEach. The random generators have fixed seeds,
 * and NaN needs no special case since texts are compared, not numbers.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "number_text.h"

namespace {

std::string g(double value) {
    // No room for a NUL: formatG writes none, and the end it returns bounds the string. The full
    // length is needed even for short texts, as scratch bytes may follow them.
    char out[maxFormattedLength];
    return std::string(out, formatG(out, value));
}

std::string printfG(double value) {
    char out[64];
    snprintf(out, sizeof out, "%g", value);
    return out;
}

TEST(FormatG, MatchesPrintfOnTheEdges) {
    // Ties go to the even digit: 1234565 keeps 123456 and prints 1.23456e+06, while 1234575 goes
    // from 123457 to 123458. 9999995 rounds up to 1000000, which becomes 100000 with exponent 7:
    // 1e+07.
    for (double v : {0.0, -0.0, 1.0, -1.0, 0.5, 999999.0, 999999.5, 1e6, 1234567.0, 1234565.0,
                     1234575.0, 9999995.0, 9999994.0, 123456789012.0, 9007199254740994.0,
                     4611686018427387904.0, -4611686018427387904.0, 18446744073709551616.0,
                     1e300, 1e-5, 0.0001, 123.456, -2147483648.0, 4.6116860184273879e18,
                     double(INFINITY), double(-INFINITY), double(NAN),
                     // around the powers of ten, where the exponent changes
                     9999999.0, 10000000.0, 99999950.0, 99999949.0, 999999500000.0, 1e18, 1e19,
                     9999999999999999e3, 18446744073709549568.0, -123456789.0, 120000000.0,
                     // past 2^64: exact ties, the rounding carry, and 2^128's neighbours
                     4294967295.0, -4294967296.0, 8589934591.0, 8589934592.0, 1000005000.0, 9999995000.0,
                     1234565e14, 1234575e14, -1234565e14, 9999995e14, 1e20, 1e38, 3.4028236692093843e38,
                     340282366920938463463374607431768211456.0, 1e39, 147573952589676412928.0})
        EXPECT_EQ(g(v), printfG(v)) << v;
    EXPECT_EQ(g(1e6), "1e+06");
    EXPECT_EQ(g(1234567.0), "1.23457e+06");
    EXPECT_EQ(g(0.5), "0.5");
}

TEST(FormatG, MatchesPrintfOnRandomValues) {
    std::mt19937_64 random(99);
    std::uniform_int_distribution<uint64_t> bits;
    std::uniform_int_distribution<int64_t> whole(-(int64_t(1) << 62), int64_t(1) << 62);
    // Shifting by a random amount spreads the values over all bit lengths; unshifted, nearly all
    // would lie close to 2^62 in size.
    std::uniform_int_distribution<int> shift(0, 62);
    for (int i = 0; i < 200000; ++i) {
        uint64_t pattern = bits(random);
        double any;
        memcpy(&any, &pattern, sizeof any);
        ASSERT_EQ(g(any), printfG(any)) << pattern;
        double integer = double(whole(random) >> shift(random));
        ASSERT_EQ(g(integer), printfG(integer)) << integer;
        // sums of products of large values, up to about 2^90
        double large = std::ldexp(integer, shift(random) / 2);
        // Scaling by a power of two, at most 2^31, keeps the number whole, so it still tests the
        // integer rounding, past 64 bits too.
        ASSERT_EQ(g(large), printfG(large)) << large;
    }
}

} // namespace

namespace {

std::string run(const std::vector<double> &values) {
    // The extra byte keeps the buffer from being empty for a run of no values.
    std::vector<char> out(values.size() * (maxFormattedLength + 1) + 1);
    return std::string(out.data(), formatRun(out.data(), values.data(), values.size()));
}

std::string printfRun(const std::vector<double> &values) {
    std::string text;
    for (double v : values) text += printfG(v) + " ";
    return text;
}

// The printer's buffers hold longestFormattedText and a separator per value,
// and formattingSlack more: runs of the longest texts of every kind, at
// every length through a few groups of four, never write past that.
TEST(FormatRun, StaysWithinTheRoomOfTheLongestTexts) {
    const std::vector<double> longest = {-1.23457e-308, -4.94066e-324, -1.79769e+308, -9.99999e+99,
                                         -123456789012.0, -1.5e-5, double(-INFINITY), -999999.0};
    for (double v : longest) EXPECT_LE(printfG(v).size(), longestFormattedText) << v;
    constexpr char untouched = '#';
    // Up to three groups of four and a remainder; `first` rotates the list so that each value also
    // comes last, where scratch bytes reach furthest.
    for (size_t count = 1; count <= 13; ++count)
        for (size_t first = 0; first < longest.size(); ++first) {
            std::vector<double> values;
            for (size_t i = 0; i < count; ++i) values.push_back(longest[(first + i) % longest.size()]);
            // For one value this is 14 + 33 = 47 bytes. The 64 bytes after it are a guard that
            // must keep its filler.
            const size_t room = count * (longestFormattedText + 1) + formattingSlack;
            std::vector<char> out(room + 64, untouched);
            char *end = formatRun(out.data(), values.data(), count);
            EXPECT_EQ(std::string(out.data(), end), printfRun(values)) << count;
            EXPECT_EQ(std::string(out.data() + room, out.size() - room), std::string(64, untouched)) << count;
        }
}

TEST(FormatRun, MatchesPrintfOnEveryWholeNumberBelowAMillion) {
    std::vector<double> values;
    // Consecutive numbers also mix signs and lengths within a group, as in -3, -2, -1, 0 or 9, 10,
    // 11, 12.
    for (int n = -999999; n <= 999999; ++n) values.push_back(n);
    ASSERT_EQ(run(values), printfRun(values));
}

// Runs of every length mixing every kind of value at every place in a group
// of four: whole numbers below a million, larger ones below 10^15 (exact
// ties, carries to the next power), and values neither handles.
TEST(FormatRun, MatchesPrintfOnMixedRuns) {
    std::mt19937_64 random(7);
    std::uniform_int_distribution<int64_t> digits(0, 999999999999999);
    std::uniform_int_distribution<int> power(0, 15), kind(0, 7), length(0, 11);
    auto draw = [&]() -> double {
        const double sign = random() & 1 ? -1 : 1;
        const double scale = std::pow(10.0, power(random));
        switch (kind(random)) {
        case 0: return sign * double(digits(random) % 1000000);
        case 1: return sign * double(digits(random) % 1000000000000000);
        // Dividing varies the number of digits; at power 15 the quotient is 0, which a negative
        // sign makes -0.
        case 2: return sign * double(digits(random) / int64_t(scale + 1));
        // The cap at 1e8 keeps the largest, 9999995e8, below 10^15.
        case 3: return sign * (double(digits(random) % 1000000) * 10 + 5) * std::min(scale, 1e8); // ties
        case 4: return sign * (1e6 - 0.5 * (digits(random) % 4)) * scale; // carries
        case 5: return sign * double(digits(random)) * 1e3; // 10^15 and past
        case 6: return sign * double(digits(random) % 1000) / 8;
        default: {
            // 999999999999999 is the last whole number the groups of four take, and it rounds up
            // to exponent 15; 1e15 is the first they leave to formatEach.
            const double odd[] = {-0.0, double(NAN), double(INFINITY), 1e300, 5e-324, 1e15, 999999999999999.0};
            return sign * odd[digits(random) % 7];
        }
        }
    };
    for (int i = 0; i < 100000; ++i) {
        std::vector<double> values(size_t(length(random)));
        for (double &v : values) v = draw();
        ASSERT_EQ(run(values), printfRun(values)) << i;
    }
}

} // namespace
