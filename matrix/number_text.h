// The "%g" form of a value, as printf writes it, without printf for the
// common values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byte_order.h"
#include "decimal.h"

// The most formatG writes (its text may be shorter: it may write scratch bytes
// after the text, within this length).
constexpr size_t maxFormattedLength = 32;

// formatG for the values that are not whole numbers below a million.
char *formatGOther(char *out, double value);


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
