// matcalc's product, printed while it is computed.
#pragma once

#include <cstddef>

#include "matrix.h"

// Prints matrix_mult(a, b), which must not be null (matrix_fits_product),
// as printMatrix prints it, the same bytes. Where the product is worth
// threads enough for bands to pay and has rows for more than one band, it
// is computed a band of rows at a time, each band formatted on the
// product's threads and written by a thread of its own while the threads
// compute the next; else it is printed once computed. Every block it needs
// is taken before anything is written (out of memory ends the process as
// matrix_alloc does). Returns false, with errno set, when the output can't
// be written; in bands the product then stops once the band in hand is
// computed, else it was whole before anything was written. b is used up: in bands its values may
// hold its packed panels (packsBInPlace), so that it is packed once for all
// bands in no memory of its own.
bool printProduct(const Matrix *a, Matrix *b);
