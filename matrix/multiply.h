// The matrix product kernel behind matrix_mult.
#pragma once

#include "matrix.h"

// Sets c = a x b, where c already has a's rows and b's cols. Every value is
// summed from +0.0 in increasing k with a separate multiply and add, so the
// bits are those of the plain triple loop whatever the blocking.
void multiplyInto(const Matrix *a, const Matrix *b, Matrix *c);
