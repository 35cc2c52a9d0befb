// The "%g" form of a value, as printf writes it, without printf for the
// common values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byte_order.h"

// The most formatG writes (its text may be shorter: it may write scratch bytes
// after the text, within this length).
constexpr size_t maxFormattedLength = 32;

// formatG for the values that are not whole numbers below a million.
char *formatGOther(char *out, double value);

// "00" "01" ... "99": two digits per entry.
extern const char digitPairs[201];

// Writes n < 1000000 in decimal without a branch on its length: the six
// digits are gathered in one register, the leading zeros shifted out, and the
// eight bytes stored at once. Writes up to 8 bytes at `out` (formatG's callers
// leave room for maxFormattedLength).
inline char *writeSmall(char *out, uint32_t n) {
    auto pair = [](uint32_t twoDigits) { return uint64_t(loadLittleEndian16(digitPairs + 2 * twoDigits)); };
    uint64_t six = pair(n / 10000) | pair(n / 100 % 100) << 16 | pair(n % 100) << 32;
    int length = 1 + (n >= 10) + (n >= 100) + (n >= 1000) + (n >= 10000) + (n >= 100000);
    six >>= 8 * (6 - length);
    storeLittleEndian64(out, six);
    return out + length;
}

// Writes `value` exactly as printf's "%g" does (no terminating NUL) and
// returns the end of what it wrote. Whole numbers below a million, the common
// case, print as their digits here, where the caller's loop can see it.
inline char *formatG(char *out, double value) {
    if (value > -1e6 && value < 1e6) {
        int32_t whole = int32_t(value);
        if (double(whole) == value && (whole != 0 || !std::signbit(value))) {
            *out = '-';
            out += whole < 0;
            return writeSmall(out, uint32_t(whole < 0 ? -whole : whole));
        }
    }
    return formatGOther(out, value);
}
