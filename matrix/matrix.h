// The matrix record and its operations: making and releasing a matrix, the
// transpose, the sum and the product.
//
// Every operation builds a new matrix and leaves its operands as they were.
// An operation whose operands don't fit together returns null and says
// nothing; the caller decides what that means. No operation takes a null
// matrix. A matrix lives until it is given to matrix_release; matcalc leaves
// its operands and results to the end of the process.
#pragma once

#include <cfloat>
#include <cstdint>

// Sums and products are exact double operations, one rounding each: a target
// that computes in wider registers (x87 on 32-bit x86 without SSE2) would give
// other bits than the plain loop's, so it is refused here.
static_assert(FLT_EVAL_METHOD == 0, "matrix arithmetic needs double evaluation: build with -msse2 -mfpmath=sse");

struct Matrix {
    uint32_t rows;
    uint32_t cols;
    // `rows` pointers to rows of `cols` doubles each; values[i][j] is the
    // value at row i, column j.
    double **values;
};

// The rows of a matrix from matrix_alloc lie one after another in a single
// block: values[i] == values[0] + i * cols. matrix_release frees that block
// through values[0]; the product writes whole tiles of rows by their row
// length where the rule holds (rowsAreOneBlock, product/multiply.h), and
// each tile through a scratch tile where a caller's matrix breaks it; the
// benchmarks hand values[0] to BLAS as a row-major array.

// A new rows x cols matrix whose values are not set. When memory can't be had
// the process ends with "matcalc: out of memory" and status 1.
Matrix *matrix_alloc(uint32_t rows, uint32_t cols);

// The same, or null when memory can't be had.
Matrix *matrix_try_alloc(uint32_t rows, uint32_t cols);

// Gives a matrix from matrix_alloc (whose rows are one block) back to the
// allocator. matcalc releases only the matrix of a file it rejects; callers
// that live longer, such as the fuzz targets, release every one.
void matrix_release(Matrix *m);

// The cols x rows matrix whose value (i, j) is m's value (j, i). Never null.
Matrix *matrix_transpose(const Matrix *m);

// Whether a rows x cols matrix fits m in an element-wise operation, as a sum:
// only one of the same shape does.
bool matrix_fits_elementwise(const Matrix *m, uint32_t rows, uint32_t cols);

// The element-wise sum, or null when the shapes differ.
Matrix *matrix_add(const Matrix *a, const Matrix *b);

// Whether b fits a as the second factor of a product: b's rows are a's cols.
bool matrix_fits_product(const Matrix *a, const Matrix *b);

// The product a x b, or null when a's cols differ from b's rows. Each value is
// summed from +0.0 in increasing k, each product rounded before it is added,
// so the result is bit-for-bit the plain triple loop's.
Matrix *matrix_mult(const Matrix *a, const Matrix *b);

// The transpose and the sum on at most `workers` threads (at least 1), where
// the ones above choose the count from the size and the CPUs. The result is
// the same whatever the count. (The product's own count is multiplyIntoWith's,
// product/multiply.h.)
Matrix *matrix_transpose_with(const Matrix *m, unsigned workers);
Matrix *matrix_add_with(const Matrix *a, const Matrix *b, unsigned workers);
