// The common value token, read without a branch on its digits: an optional
// minus and one to sixteen digits, whose value lies in the signed 32-bit range.
#pragma once

#include <cstdint>

#include "byte_order.h"
#include "text_rules.h"

// A plain number token at `token`: an optional minus, then digits read eight
// bytes at a time. `length` is the number of digits, moreThanSixteenDigits
// when there are more; when it is 1 to 16, `value` is the signed number
// (exact when it lies in the 32-bit range, the only values kept). Needs 18
// readable bytes at `token`.
constexpr int moreThanSixteenDigits = 17;
struct PlainNumber {
    const char *digits;
    int length;
    bool kept; // a value to keep: 1 to 16 digits, in the signed 32-bit range
    double value;
};

// The number of leading digit bytes of eight (the first in the lowest byte).
inline int leadingDigits(uint64_t chunk) {
    const uint64_t high = 0xF0F0F0F0F0F0F0F0ull, threes = 0x3030303030303030ull;
    const uint64_t notDigit = ((chunk & high) ^ threes) | (((chunk + 0x0606060606060606ull) & high) ^ threes);
    return notDigit ? __builtin_ctzll(notDigit) / 8 : 8;
}

// The value of the first `length` (1 to 8) digit bytes of eight: the digits
// moved to the top, leading zeros in front, then pairs, fours and eights
// combined at once.
inline uint64_t digitsValue(uint64_t chunk, int length) {
    uint64_t x = (chunk - 0x3030303030303030ull) << (8 * (8 - length));
    x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFull;
    x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFull;
    return (x * 10000 + (x >> 32)) & 0xFFFFFFFFull;
}

// The signed value of a magnitude, without a branch.
inline double signedValue(uint64_t magnitude, bool negative) {
    const int64_t sign = -int64_t(negative); // 0 or -1
    return double((int64_t(magnitude) ^ sign) - sign);
}

// The tokens that the common path of readPlainNumber leaves: those with no
// digit in their first eight bytes, returned as they are, and the long ones,
// of eight digits and more, as the larger values of the 32-bit range have.
inline PlainNumber readLongPlainNumber(PlainNumber number, bool negative, uint64_t first) {
    static constexpr uint64_t scales[9] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000};
    if (number.length == 0) return number;
    const uint64_t second = loadLittleEndian64(number.digits + 8);
    const int more = leadingDigits(second);
    if (more == 8 && isDigit(number.digits[16])) {
        number.length = moreThanSixteenDigits; // left to the general reader
        return number;
    }
    uint64_t magnitude = digitsValue(first, 8);
    if (more > 0) magnitude = magnitude * scales[more] + digitsValue(second, more);
    number.length = 8 + more;
    number.kept = magnitude <= uint64_t(INT32_MAX) + negative;
    number.value = signedValue(magnitude, negative);
    return number;
}

inline PlainNumber readPlainNumber(const char *token) {
    const bool negative = *token == '-';
    PlainNumber number{token + negative, 0, false, 0.0};
    const uint64_t first = loadLittleEndian64(number.digits);
    number.length = leadingDigits(first);
    if (unsigned(number.length - 1) >= 7u) return readLongPlainNumber(number, negative, first);
    number.kept = true;
    number.value = signedValue(digitsValue(first, number.length), negative);
    return number;
}

// Whether the plain number is a value to keep and the whole of its token:
// then a separator or the line's end follows it.
inline bool isWholePlainToken(const PlainNumber &number) {
    if (!number.kept) return false;
    const char after = number.digits[number.length];
    return isTokenSeparator(after) || after == lineEnd;
}
