// matcalc's product, printed while it is computed.
#pragma once

#include "matrix.h"

// Prints matrix_mult(a, b), which must not be null (matrix_fits_product),
// as printMatrix prints it, the same bytes: where the product is worth
// several threads and long enough in its inner dimension for the printer to
// keep pace, it is computed a band of rows at a time and each band is written
// as soon as it is final, while the threads compute the next. Every
// block it needs is taken before anything is written (out of memory ends
// the process as matrix_alloc does). Returns false, with errno set, when the
// output can't be written; the product then stops.
bool printProduct(const Matrix *a, const Matrix *b);
