#include "number_text.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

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

// The decimal exponent of n >= 1: floor(log10(n)), from its bit length.
int decimalExponent(uint64_t n) {
    int bits = 63 - __builtin_clzll(n);
    int exponent = (bits * 1233) >> 12; // bits * log10(2), rounded down
    return exponent + (exponent < 19 && n >= powersOfTen[exponent + 1]);
}

// "%g" of a whole number n >= 1e6 (below 2^64): six significant digits,
// rounded half to even as printf rounds an exact tie, in exponent form
// (two exponent digits, as the exponent is 6 to 19).
char *formatLargeWhole(char *out, uint64_t n) {
    int exponent = decimalExponent(n);
    uint64_t scale = powersOfTen[exponent - 5];
    uint64_t mantissa = n / scale;
    uint64_t rest = n - mantissa * scale;
    uint64_t half = scale / 2;
    // Without a branch: whether a value rounds up is as good as random.
    mantissa += uint64_t(rest > half) | (uint64_t(rest == half) & mantissa & 1);
    if (mantissa == 1000000) {
        mantissa = 100000;
        ++exponent;
    }
    // The six digits in one register, first digit in the lowest byte; the
    // trailing zeros are the high bytes that equal '0'.
    char digits[8];
    writeSmall(digits, uint32_t(mantissa));
    const uint64_t six = loadLittleEndian64(digits);
    const uint64_t notZero = (six ^ 0x303030303030ull) & 0xFFFFFFFFFFFFull;
    const int kept = (63 - __builtin_clzll(notZero)) / 8; // digits after the point
    *out++ = digits[0];
    if (kept > 0) {
        *out = '.';
        memcpy(out + 1, digits + 1, 8 - 1); // room for it: maxFormattedLength
        out += 1 + kept;
    }
    out[0] = 'e';
    out[1] = '+';
    out[2] = char('0' + exponent / 10);
    out[3] = char('0' + exponent % 10);
    return out + 4;
}

} // namespace

char *formatGOther(char *out, double value) {
    // Larger whole numbers round to six digits here; the rest goes to printf.
    double magnitude = std::fabs(value);
    if (magnitude < 18446744073709551616.0 && magnitude == std::floor(magnitude) &&
        !(value == 0 && std::signbit(value))) {
        uint64_t n = uint64_t(magnitude);
        *out = '-';
        out += value < 0; // the sign of a result is as good as random: no branch
        return formatLargeWhole(out, n);
    }
    char text[maxFormattedLength + 1];
    int length = snprintf(text, sizeof text, "%g", value);
    memcpy(out, text, size_t(length));
    return out + length;
}
