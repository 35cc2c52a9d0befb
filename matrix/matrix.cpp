#include "matrix.h"

#include <algorithm>
#include <cstdlib>

#include "row_operations.h"
#include "failure.h"
#include "memory_blocks.h"
#include "product/multiply.h"
#include "workers.h"

Matrix *matrix_alloc(uint32_t rows, uint32_t cols) {
    Matrix *m = matrix_try_alloc(rows, cols);
    if (!m) dieOutOfMemory();
    return m;
}

namespace {

// Row pointers come from allocateBlock where they are written, from
// allocateSparseBlock for rows without columns.
void releaseRowPointers(double **rowPointers, uint32_t rows, uint32_t cols) {
    const size_t bytes = size_t(rows) * sizeof(double *);
    if (cols > 0)
        releaseBlock(rowPointers, bytes);
    else
        releaseSparseBlock(rowPointers, bytes);
}

} // namespace

Matrix *matrix_try_alloc(uint32_t rows, uint32_t cols) {
    // The values live in one block with the row pointers aimed into it: one
    // allocation instead of `rows`, and rows that sit next to each other.
    // Every size is checked, so that on any word size a shape too large is
    // out of memory, never a wrapped size.
    size_t cells = 0, bytes = 0, pointerBytes = 0;
    if (__builtin_mul_overflow(size_t(rows), size_t(cols), &cells) ||
        __builtin_mul_overflow(cells, sizeof(double), &bytes) ||
        __builtin_mul_overflow(size_t(rows), sizeof(double *), &pointerBytes))
        return nullptr;

    Matrix *m = static_cast<Matrix *>(malloc(sizeof(Matrix)));
    // A matrix without columns never writes its row pointers: a header that
    // claims two billion empty rows costs address space, not memory.
    double **rowPointers = static_cast<double **>(cols > 0 ? allocateBlock(pointerBytes) : allocateSparseBlock(pointerBytes));
    double *block = bytes ? static_cast<double *>(allocateBlock(bytes)) : nullptr;
    if (!m || !rowPointers || (bytes && !block)) {
        free(m);
        if (rowPointers) releaseRowPointers(rowPointers, rows, cols);
        releaseBlock(block, bytes);
        return nullptr;
    }

    m->rows = rows;
    m->cols = cols;
    m->values = rowPointers;
    if (cols > 0)
        for (uint32_t i = 0; i < rows; ++i) rowPointers[i] = block + size_t(i) * cols;
    return m;
}

namespace {

// Runs rowsOf(first, last) over [0, rows) in one range per worker: the
// workers also share the first touch of the new matrix's memory, whose every
// page the operating system clears as it first hands it out.
template <class Rows> void forRowRanges(uint32_t rows, unsigned workers, const Rows &rowsOf) {
    const unsigned ran = runWorkers(std::min<unsigned>(workers, rows ? rows : 1), [&](unsigned w, unsigned parts) {
        rowsOf(uint32_t(uint64_t(rows) * w / parts), uint32_t(uint64_t(rows) * (w + 1) / parts));
    });
    phaseRan("sum or transpose: rows", ran, rows);
}

// Below about a million cells per worker a thread costs more than it saves.
unsigned workersForCells(size_t cells) { return workersFor({.units = cells, .perWorker = uint64_t(1) << 20}); }

} // namespace

void matrix_release(Matrix *m) {
    if (m->rows > 0 && m->cols > 0) releaseBlock(m->values[0], size_t(m->rows) * m->cols * sizeof(double)); // the block all rows share
    releaseRowPointers(m->values, m->rows, m->cols);
    free(m);
}

Matrix *matrix_transpose_with(const Matrix *m, unsigned workers) {
    Matrix *t = matrix_alloc(m->cols, m->rows);
    // Square tiles keep both the rows read and the rows written in cache.
    const uint32_t tile = 32;
    forRowRanges(t->rows, workers, [&](uint32_t first, uint32_t last) {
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

bool matrix_fits_elementwise(const Matrix *m, uint32_t rows, uint32_t cols) {
    return m->rows == rows && m->cols == cols;
}

Matrix *matrix_add_with(const Matrix *a, const Matrix *b, unsigned workers) {
    if (!matrix_fits_elementwise(a, b->rows, b->cols)) return nullptr;
    Matrix *sum = matrix_alloc(a->rows, a->cols);
    if (a->cols == 0) return sum; // rows without values: nothing to add
    forRowRanges(a->rows, workers, [&](uint32_t first, uint32_t last) {
        for (uint32_t i = first; i < last; ++i) addRow(sum->values[i], a->values[i], b->values[i], a->cols);
    });
    return sum;
}

bool matrix_fits_product(const Matrix *a, const Matrix *b) { return a->cols == b->rows; }

Matrix *matrix_transpose(const Matrix *m) {
    return matrix_transpose_with(m, workersForCells(size_t(m->rows) * m->cols));
}

Matrix *matrix_add(const Matrix *a, const Matrix *b) {
    return matrix_add_with(a, b, workersForCells(size_t(a->rows) * a->cols));
}

Matrix *matrix_mult(const Matrix *a, const Matrix *b) {
    if (!matrix_fits_product(a, b)) return nullptr;
    Matrix *product = matrix_alloc(a->rows, b->cols);
    multiplyIntoWith(a, b, product, workersForProduct(a->rows, b->cols, a->cols), nullptr);
    return product;
}
