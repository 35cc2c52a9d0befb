// The reading of a number in the manner of atoi, which matrix files and the
// sorters' command lines share.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

#include "read_int32.h"

namespace {

// Holds readInt32 to atoi's results within the signed 32-bit range and to a false return beyond
// it, and isSpace to the characters skipped first.
TEST(ReadInt32, ReadsLikeAtoi) {
    struct Case {
        const char *text;
        int32_t value;
    };
    for (Case c : {Case{"12", 12}, {"-4", -4}, {"+7", 7}, {"2.5", 2}, {"x", 0}, {"12abc", 12},
                   {"", 0}, {"-", 0}, {"\t 9", 9}, {"3\r", 3}, {"0000000000000000042", 42},
                   {"2147483647", 2147483647}, {"-2147483648", INT32_MIN}, {"--1", 0}}) {
        // No case expects -99, so a 0 for text without digits must come from the call.
        int32_t value = -99;
        ASSERT_TRUE(readInt32(c.text, c.text + strlen(c.text), &value)) << c.text;
        EXPECT_EQ(value, c.value) << c.text;
    }
}

TEST(ReadInt32, RejectsValuesOutsideTheRange) {
    // The first equals the magnitude limit and fails only for want of a minus sign; the last stops
    // at its tenth digit, long before 64 bits could overflow.
    for (const char *text : {"2147483648", "-2147483649", "99999999999999999999999"}) {
        int32_t value;
        EXPECT_FALSE(readInt32(text, text + strlen(text), &value)) << text;
    }
}

TEST(IsSpace, IsWhatAtoiSkips) {
    for (char c : {' ', '\t', '\n', '\v', '\f', '\r'}) EXPECT_TRUE(isSpace(c)) << int(c);
    for (char c : {'\0', 'x', '0', '\x1f', '\x7f'}) EXPECT_FALSE(isSpace(c)) << int(c);
}

} // namespace
