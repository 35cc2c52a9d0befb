#include "multiply.h"

void multiplyInto(const Matrix *a, const Matrix *b, Matrix *c) {
    // Row by row, k outermost within a row: each value of c still gathers its
    // products in increasing k, while the inner loop runs along contiguous rows.
    for (uint32_t i = 0; i < c->rows; ++i) {
        double *out = c->values[i];
        for (uint32_t j = 0; j < c->cols; ++j) out[j] = 0.0;
        for (uint32_t k = 0; k < a->cols; ++k) {
            double aik = a->values[i][k];
            const double *bk = b->values[k];
            for (uint32_t j = 0; j < c->cols; ++j) out[j] += aik * bk[j];
        }
    }
}
