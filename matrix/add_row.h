// The sum of two rows, value by value: what matrix_add gives, and what a
// sum's second file adds to the first as it is read.
#pragma once

#include <cstdint>

// sum[j] = x[j] + y[j] for j < cols; sum may be x.
inline void addRow(double *sum, const double *x, const double *y, uint32_t cols) {
    for (uint32_t j = 0; j < cols; ++j) sum[j] = x[j] + y[j];
}
