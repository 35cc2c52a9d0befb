// Whole units that hold a count: the pieces of a length, rounded up.
#pragma once

// The units of `unit` that hold n: n / unit, rounded up (n + unit - 1 must
// not wrap).
template <class T> constexpr T ceilDiv(T n, T unit) { return (n + unit - 1) / unit; }

// n rounded up to a whole number of `unit`.
template <class T> constexpr T roundUp(T n, T unit) { return ceilDiv(n, unit) * unit; }
