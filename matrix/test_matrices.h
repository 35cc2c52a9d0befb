// Matrices for the tests: random ones, their values as a list, and the
// product as the plain loop forms it, the reference every product is held to.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "matrix.h"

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
