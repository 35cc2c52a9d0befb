// The "%g" form of a value, as printf writes it, without printf for the
// common values.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "byte_order.h"
#include "decimal.h"
#include "instruction_sets.h"
#if defined(MATRIX_HAVE_AVX2)
#include "cpu.h"
#endif

// The most formatG writes (its text may be shorter: it may write scratch bytes
// after the text, within this length).
constexpr size_t maxFormattedLength = 32;

// The longest text formatG gives: "-1.23457e-308". A buffer that takes the
// texts of a run of values needs this and a separator for each, and
// formattingSlack more for the scratch bytes written after the last.
constexpr size_t longestFormattedText = 13;
constexpr size_t formattingSlack = maxFormattedLength + 1;

// What follows each printed value, the last of a row too.
constexpr char printedSeparator = ' ';

// formatG for the values that are not whole numbers below a million.
char *formatGOther(char *out, double value);

// Writes the exponent form of "%g" for a mantissa of six digits (as
// sixDigits gives them, the first not zero) times ten to `exponent` (6 to
// 39): "d.ddddd" less its trailing zeros (and the point, when all five are
// zeros), then "e+" and two digits. Writes up to 16 bytes at `out`; returns
// the end of the text.
inline char *writeExponentForm(char *out, uint64_t six, int exponent) {
    // The trailing zeros are the high bytes that equal '0'.
    const uint64_t notZero = six ^ 0x303030303030ull;
    const int kept = (63 - __builtin_clzll(notZero)) / 8; // digits after the point
    *out++ = char(six);
    if (kept > 0) {
        *out = '.';
        storeLittleEndian64(out + 1, six >> 8);
        out += 1 + kept;
    }
    out[0] = 'e';
    out[1] = '+';
    out[2] = char('0' + exponent / 10);
    out[3] = char('0' + exponent % 10);
    return out + 4;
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

// Writes values[0..count), each as formatG writes it and followed by a space,
// one at a time, and returns the end. Writes up to maxFormattedLength + 1
// bytes at `out` per value.
inline char *formatEach(char *out, const double *values, size_t count) {
    for (size_t i = 0; i < count; ++i) {
        out = formatG(out, values[i]);
        *out++ = printedSeparator;
    }
    return out;
}

#if defined(MATRIX_HAVE_AVX2)
// formatRun for CPUs with AVX2, four values at a time (number_text_avx2.cpp):
// the same bytes.
char *formatRunAvx2(char *out, const double *values, size_t count);
#endif

// formatEach, as fast as the CPU allows: the same bytes. The CPU is asked
// only for a run that has a group of four.
inline char *formatRun(char *out, const double *values, size_t count) {
#if defined(MATRIX_HAVE_AVX2)
    if (count >= 4 && cpuHasAvx2()) return formatRunAvx2(out, values, count);
#endif
    return formatEach(out, values, count);
}
