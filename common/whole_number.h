// Whether a double holds a whole number, without the maths library: at -O0
// the compilers call floor and trunc in libm, which the programs must not
// load (they load the C library alone).
#pragma once

#include <cstdint>

// Whether magnitude, zero or more (or a NaN), is a whole number: every double
// from 2^52 up is one (infinity too, as trunc(inf) == inf says), and below it
// the conversion to a 64-bit integer drops exactly the fraction. False for a
// NaN, as trunc(x) == x is.
inline bool isWholeMagnitude(double magnitude) {
    return magnitude >= 0x1p52 || (magnitude >= 0 && double(int64_t(magnitude)) == magnitude);
}
