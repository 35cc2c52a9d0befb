// The common value token, read without a branch: an optional minus and one to
// seven digits.
#pragma once

#include <cstdint>

#include "byte_order.h"
#include "text_rules.h"

// A plain number token at `token`: an optional minus, then digits read eight
// bytes at a time without a branch. `length` is the number of digits (8 when
// all eight bytes are digits) and, when it is 1 to 7, `value` the signed
// number. Needs 9 readable bytes at `token`.
struct PlainNumber {
    const char *digits;
    int length;
    double value;
};

inline PlainNumber readPlainNumber(const char *token) {
    const bool negative = *token == '-';
    PlainNumber number{token + negative, 0, 0.0};
    const uint64_t chunk = loadLittleEndian64(number.digits);
    const uint64_t high = 0xF0F0F0F0F0F0F0F0ull, threes = 0x3030303030303030ull;
    const uint64_t notDigit = ((chunk & high) ^ threes) | (((chunk + 0x0606060606060606ull) & high) ^ threes);
    number.length = notDigit ? __builtin_ctzll(notDigit) / 8 : 8;
    if (number.length < 1 || number.length > 7) return number;
    uint64_t x = (chunk - threes) << (8 * (8 - number.length)); // leading zeros in front
    x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFull;
    x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFull;
    x = (x * 10000 + (x >> 32)) & 0xFFFFFFFFull;
    const int64_t sign = -int64_t(negative); // 0 or -1: negates without a branch
    number.value = double((int64_t(x) ^ sign) - sign);
    return number;
}

// Whether the plain number is the whole of its token: 1 to 7 digits, then a
// separator or the line's end.
inline bool isWholePlainToken(const PlainNumber &number, char after) {
    return number.length >= 1 && number.length <= 7 && (after == tokenSeparator || after == lineEnd);
}
