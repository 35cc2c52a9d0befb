// Matrices for the tests: given or random ones, their values as a list, and
// the product as the plain loop forms it, the reference every product is held
// to, bit for bit.
#pragma once

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "matrix.h"

// A rows x cols matrix holding `values` row after row.
inline Matrix *make(uint32_t rows, uint32_t cols, const std::vector<double> &values) {
    Matrix *m = matrix_alloc(rows, cols);
    for (uint32_t i = 0; i < rows; ++i)
        for (uint32_t j = 0; j < cols; ++j) m->values[i][j] = values[size_t(i) * cols + j];
    return m;
}

inline Matrix *randomMatrix(uint32_t rows, uint32_t cols, std::mt19937_64 &random, int64_t low, int64_t high) {
    std::uniform_int_distribution<int64_t> value(low, high);
    Matrix *m = matrix_alloc(rows, cols);
    for (uint32_t i = 0; i < rows; ++i)
        for (uint32_t j = 0; j < cols; ++j) m->values[i][j] = double(value(random));
    return m;
}

inline std::vector<double> cells(const Matrix *m) {
    std::vector<double> out;
    for (uint32_t i = 0; i < m->rows; ++i) out.insert(out.end(), m->values[i], m->values[i] + m->cols);
    return out;
}

// Equal to the bit: a -0.0 is not a +0.0.
inline bool sameBits(const std::vector<double> &x, const std::vector<double> &y) {
    // memcmp may not be given the null data of an empty vector, even for no bytes.
    return x.size() == y.size() && (x.empty() || memcmp(x.data(), y.data(), x.size() * sizeof(double)) == 0);
}

// +0.0, then each product rounded (volatile keeps it from being fused) and
// added in increasing k.
inline std::vector<double> plainProduct(const Matrix *a, const Matrix *b) {
    std::vector<double> out;
    for (uint32_t i = 0; i < a->rows; ++i)
        for (uint32_t j = 0; j < b->cols; ++j) {
            double sum = +0.0;
            for (uint32_t k = 0; k < a->cols; ++k) {
                volatile double product = a->values[i][k] * b->values[k][j];
                sum = sum + product;
            }
            out.push_back(sum);
        }
    return out;
}
