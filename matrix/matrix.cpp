#include "matrix.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>

#include "failure.h"
#include "memory.h"
#include "multiply.h"
#include "parallel.h"

namespace {

// Row pointers beyond this many bytes are mapped straight from the kernel:
// a matrix without columns never writes its row pointers, so a header that
// claims two billion empty rows costs address space, not memory.
constexpr size_t mappedRowPointers = size_t(1) << 20;

double **allocateRowPointers(uint32_t rows) {
    size_t bytes = size_t(rows) * sizeof(double *);
    if (bytes < mappedRowPointers) return static_cast<double **>(calloc(rows ? rows : 1, sizeof(double *)));
    void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<double **>(p);
}

} // namespace

Matrix *matrix_alloc(uint32_t rows, uint32_t cols) {
    // The values live in one block with the row pointers aimed into it: one
    // allocation instead of `rows`, and rows that sit next to each other.
    size_t cells = size_t(rows) * cols;
    size_t bytes = 0;
    if (__builtin_mul_overflow(cells, sizeof(double), &bytes)) dieOutOfMemory();

    Matrix *m = static_cast<Matrix *>(malloc(sizeof(Matrix)));
    double **rowPointers = allocateRowPointers(rows);
    double *block = bytes ? static_cast<double *>(allocateBlock(bytes)) : nullptr;
    if (!m || !rowPointers || (bytes && !block)) dieOutOfMemory();

    m->rows = rows;
    m->cols = cols;
    m->values = rowPointers;
    if (cols > 0)
        for (uint32_t i = 0; i < rows; ++i) rowPointers[i] = block + size_t(i) * cols;
    return m;
}

namespace {

// Runs rowsOf(first, last) over [0, rows) in ranges, on several threads when
// the matrix is large: the threads also share the first touch of the new
// matrix's memory, which the kernel must clear.
template <class Rows> void forRowRanges(uint32_t rows, size_t cells, const Rows &rowsOf) {
    const size_t cellsPerThread = size_t(1) << 20;
    size_t parts = std::min<size_t>({usableCpus(), cells / cellsPerThread + 1, rows ? rows : 1});
    runInParallel(parts, [&](size_t i) { rowsOf(uint32_t(rows * i / parts), uint32_t(rows * (i + 1) / parts)); });
}

} // namespace

void releaseMatrix(Matrix *m) {
    if (m->rows > 0 && m->cols > 0) free(m->values[0]); // the block all rows share
    size_t pointerBytes = size_t(m->rows) * sizeof(double *);
    if (pointerBytes < mappedRowPointers) free(m->values);
    else munmap(m->values, pointerBytes);
    free(m);
}

Matrix *matrix_transpose(const Matrix *m) {
    Matrix *t = matrix_alloc(m->cols, m->rows);
    // Square tiles keep both the rows read and the rows written in cache.
    const uint32_t tile = 32;
    forRowRanges(t->rows, size_t(t->rows) * t->cols, [&](uint32_t first, uint32_t last) {
        for (uint32_t i0 = first; i0 < last; i0 += tile) {
            uint32_t iEnd = last - i0 < tile ? last : i0 + tile;
            for (uint32_t j0 = 0; j0 < t->cols; j0 += tile) {
                uint32_t jEnd = t->cols - j0 < tile ? t->cols : j0 + tile;
                for (uint32_t i = i0; i < iEnd; ++i)
                    for (uint32_t j = j0; j < jEnd; ++j) t->values[i][j] = m->values[j][i];
            }
        }
    });
    return t;
}

Matrix *matrix_add(const Matrix *a, const Matrix *b) {
    if (a->rows != b->rows || a->cols != b->cols) return nullptr;
    Matrix *sum = matrix_alloc(a->rows, a->cols);
    if (a->cols == 0) return sum; // rows without values: nothing to add
    forRowRanges(a->rows, size_t(a->rows) * a->cols, [&](uint32_t first, uint32_t last) {
        for (uint32_t i = first; i < last; ++i) {
            const double *x = a->values[i];
            const double *y = b->values[i];
            double *s = sum->values[i];
            for (uint32_t j = 0; j < a->cols; ++j) s[j] = x[j] + y[j];
        }
    });
    return sum;
}

Matrix *matrix_mult(const Matrix *a, const Matrix *b) {
    if (a->cols != b->rows) return nullptr;
    Matrix *product = matrix_alloc(a->rows, b->cols);
    multiplyInto(a, b, product);
    return product;
}
