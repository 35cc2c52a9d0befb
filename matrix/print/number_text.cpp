#include "number_text.h"
#include "whole_number.h"

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

// The largest whole numbers formatted here, as an unsigned type: 128 bits
// where the compiler has them, so that the products of large values (up to
// 2^62 per term) stay in registers; the rest goes to printf.
#if defined(__SIZEOF_INT128__)
using Widest = unsigned __int128;
constexpr double widestLimit = 340282366920938463463374607431768211456.0; // 2^128
constexpr int widestDigits = 39;
#else
using Widest = uint64_t;
constexpr double widestLimit = 18446744073709551616.0; // 2^64
constexpr int widestDigits = 20;
#endif

struct PowersOfTen {
    Widest power[widestDigits];
    constexpr PowersOfTen() : power() {
        power[0] = 1;
        for (int i = 1; i < widestDigits; ++i) power[i] = power[i - 1] * 10;
    }
};
constexpr PowersOfTen powersOfTen;

int highestBit(uint64_t n) { return 63 - __builtin_clzll(n); }
#if defined(__SIZEOF_INT128__)
int highestBit(unsigned __int128 n) {
    const uint64_t high = uint64_t(n >> 64);
    return high ? 64 + highestBit(high) : highestBit(uint64_t(n));
}
#endif

// The decimal exponent of n >= 1: floor(log10(n)), from its bit length.
template <class Whole> int decimalExponent(Whole n) {
    int exponent = (highestBit(n) * 1233) >> 12; // bits * log10(2), rounded down
    constexpr int most = int(sizeof(Whole) == 8 ? 19 : widestDigits - 1);
    return exponent + (exponent < most && n >= Whole(powersOfTen.power[exponent + 1]));
}

// "%g" of a whole number n >= 1e6: six significant digits, rounded half to
// even as printf rounds an exact tie, in exponent form (two exponent digits,
// as the exponent is 6 to 38).
template <class Whole> char *formatLargeWhole(char *out, Whole n) {
    int exponent = decimalExponent(n);
    const Whole scale = Whole(powersOfTen.power[exponent - 5]);
    uint64_t mantissa = uint64_t(n / scale);
    const Whole rest = n - Whole(mantissa) * scale;
    const Whole half = scale / 2;
    // Without a branch: whether a value rounds up is as good as random.
    mantissa += uint64_t(rest > half) | (uint64_t(rest == half) & mantissa & 1);
    if (mantissa == 1000000) {
        mantissa = 100000;
        ++exponent;
    }
    // The six digits in one register, first digit in the lowest byte.
    return writeExponentForm(out, sixDigits(uint32_t(mantissa)), exponent);
}

} // namespace

char *formatGOther(char *out, double value) {
    // Larger whole numbers round to six digits here; the rest goes to printf.
    double magnitude = std::fabs(value);
    if (magnitude < widestLimit && isWholeMagnitude(magnitude) && !(value == 0 && std::signbit(value))) {
        *out = '-';
        out += value < 0; // the sign of a result is as good as random: no branch
        if (magnitude < 18446744073709551616.0) return formatLargeWhole(out, uint64_t(magnitude));
        return formatLargeWhole(out, Widest(magnitude));
    }
    char text[maxFormattedLength + 1];
    int length = snprintf(text, sizeof text, "%g", value);
    memcpy(out, text, size_t(length));
    return out + length;
}
