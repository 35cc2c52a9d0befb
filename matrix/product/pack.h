// Packing a sliver of a with the CPU's vectors.
#pragma once

#include <cstddef>

#include "instruction_sets.h"

#if defined(MATRIX_HAVE_AVX2)
// Packs rows[0 .. sliver) (sliver a multiple of 4), columns 0.. of each, into
// out column after column, sliver values to a column, for as many columns as
// come in fours; returns how many that was (the rest are the caller's).
size_t packSliverOfAAvx2(const double *const *rows, size_t sliver, size_t depth, double *out);
#endif
