// The reading of a number from text, as matrix files and command lines hold
// them.
#pragma once

#include <cstdint>

// The white space that atoi skips: space, and tab to carriage return.
inline bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Whether c is a decimal digit, in one compare.
constexpr bool isDigit(char c) { return unsigned(c - '0') < 10u; }

// Reads [begin, end) in the manner of atoi: white space skipped, an optional
// sign, then decimal digits up to the first other character; no digits reads
// as 0. Returns false when the number lies outside the signed 32-bit range.
inline bool readInt32(const char *begin, const char *end, int32_t *value) {
    const char *p = begin;
    while (p < end && isSpace(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // Leading zeros never overflow; anything past the range stops growing.
    uint64_t magnitude = 0;
    const uint64_t limit = uint64_t(INT32_MAX) + 1;
    for (; p < end && isDigit(*p); ++p) {
        magnitude = magnitude * 10 + uint64_t(*p - '0');
        if (magnitude > limit) return false;
    }
    if (!negative && magnitude == limit) return false;
    *value = negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
    return true;
}
