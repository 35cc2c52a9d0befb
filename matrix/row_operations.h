// Element-wise operations on rows: what matrix_add computes, and what the
// reader applies to a matrix's rows as it reads a second file into them.
#pragma once

#include <cstdint>

// sum[j] = x[j] + y[j] for j < cols; sum may be x.
inline void addRow(double *sum, const double *x, const double *y, uint32_t cols) {
    for (uint32_t j = 0; j < cols; ++j) sum[j] = x[j] + y[j];
}

// An element-wise operation that a row read from a file applies to a row of
// an existing matrix: into[j] = into[j] op row[j] for j < cols.
using RowOperation = void (*)(double *into, const double *row, uint32_t cols);

// into + row, the file's row second, as matrix_add(into's matrix, file's).
inline void addRowTo(double *into, const double *row, uint32_t cols) { addRow(into, into, row, cols); }
