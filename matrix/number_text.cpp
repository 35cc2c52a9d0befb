#include "number_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Writes the decimal digits of n, most significant first.
char *writeDigits(char *out, uint64_t n) {
    char reversed[20];
    int length = 0;
    do {
        reversed[length++] = char('0' + n % 10);
        n /= 10;
    } while (n != 0);
    while (length > 0) *out++ = reversed[--length];
    return out;
}

int digitCount(uint64_t n) {
    int count = 1;
    while (n >= 10) {
        n /= 10;
        ++count;
    }
    return count;
}

constexpr uint64_t powersOfTen[] = {1ull,
                                    10ull,
                                    100ull,
                                    1000ull,
                                    10000ull,
                                    100000ull,
                                    1000000ull,
                                    10000000ull,
                                    100000000ull,
                                    1000000000ull,
                                    10000000000ull,
                                    100000000000ull,
                                    1000000000000ull,
                                    10000000000000ull,
                                    100000000000000ull,
                                    1000000000000000ull,
                                    10000000000000000ull,
                                    100000000000000000ull,
                                    1000000000000000000ull,
                                    10000000000000000000ull};

// "%g" of a whole number n >= 1e6 (below 2^64): six significant digits,
// rounded half to even as printf rounds an exact tie, in exponent form.
char *formatLargeWhole(char *out, uint64_t n) {
    int exponent = digitCount(n) - 1;
    uint64_t scale = powersOfTen[exponent - 5];
    uint64_t mantissa = n / scale;
    uint64_t rest = n % scale;
    uint64_t half = scale / 2;
    if (rest > half || (rest == half && (mantissa & 1))) ++mantissa;
    if (mantissa == 1000000) {
        mantissa = 100000;
        ++exponent;
    }
    while (mantissa % 10 == 0) mantissa /= 10;
    int digits = digitCount(mantissa);
    char text[8];
    writeDigits(text, mantissa);
    *out++ = text[0];
    if (digits > 1) {
        *out++ = '.';
        memcpy(out, text + 1, size_t(digits - 1));
        out += digits - 1;
    }
    *out++ = 'e';
    *out++ = '+';
    if (exponent < 10) *out++ = '0';
    return writeDigits(out, uint64_t(exponent));
}

} // namespace

bool readInt32(const char *begin, const char *end, int32_t *value) {
    const char *p = begin;
    while (p < end && isSpace(*p)) ++p;
    bool negative = false;
    if (p < end && (*p == '+' || *p == '-')) negative = *p++ == '-';
    // Leading zeros never overflow; anything past the range stops growing.
    uint64_t magnitude = 0;
    const uint64_t limit = uint64_t(INT32_MAX) + 1;
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + uint64_t(*p - '0');
        if (magnitude > limit) return false;
    }
    if (!negative && magnitude == limit) return false;
    *value = negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
    return true;
}

const char digitPairs[201] = "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
                             "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
                             "8081828384858687888990919293949596979899";

char *formatGOther(char *out, double value) {
    // Larger whole numbers round to six digits here; the rest goes to printf.
    double magnitude = std::fabs(value);
    if (magnitude < 18446744073709551616.0 && magnitude == std::floor(magnitude) &&
        !(value == 0 && std::signbit(value))) {
        uint64_t n = uint64_t(magnitude);
        if (value < 0) *out++ = '-';
        return formatLargeWhole(out, n);
    }
    char text[maxFormattedLength + 1];
    int length = snprintf(text, sizeof text, "%g", value);
    memcpy(out, text, size_t(length));
    return out + length;
}
