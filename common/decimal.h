// Whole numbers in decimal, as printf's "%d" writes them: the matrix
// printer's and the sorters' one formatter. Up to six digits are written
// without a branch on their length; a larger number takes one branch, for
// its last six digits.
#pragma once

#include <cstdint>

#include "byte_order.h"

// "00" "01" ... "99": two digits per entry.
extern const char digitPairs[201];

// The six digits of n < 1000000, leading zeros kept, in one register, the
// first digit in the lowest byte.
inline uint64_t sixDigits(uint32_t n) {
    auto pair = [](uint32_t twoDigits) { return uint64_t(loadLittleEndian16(digitPairs + 2 * twoDigits)); };
    return pair(n / 10000) | pair(n / 100 % 100) << 16 | pair(n % 100) << 32;
}

// Writes the number whose six digits (as sixDigits gives them) are `six`:
// the leading zeros shifted out and eight bytes stored at once. Writes up to
// 8 bytes at `out`; returns the end of the number.
inline char *writeSixDigits(char *out, uint64_t six) {
    // The leading zeros are the low bytes equal to '0'; the last digit stays.
    const int zeros = __builtin_ctzll((six ^ 0x303030303030ull) | (uint64_t(1) << 40)) / 8;
    storeLittleEndian64(out, six >> (8 * zeros));
    return out + (6 - zeros);
}

// Writes n < 1000000. Writes up to 8 bytes at `out`; returns the end of the number.
inline char *writeSmall(char *out, uint32_t n) { return writeSixDigits(out, sixDigits(n)); }

// Writes value as "%d" does. Writes up to 13 bytes at `out`; returns the end
// of the number.
inline char *writeInt32(char *out, int32_t value) {
    const uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
    *out = '-';
    out += value < 0;
    if (magnitude < 1000000) return writeSmall(out, magnitude);
    out = writeSmall(out, magnitude / 1000000); // 1 to 2147
    storeLittleEndian64(out, sixDigits(magnitude % 1000000));
    return out + 6;
}
