#include "print_product.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "failure.h"
#include "matrix_io.h"
#include "memory_blocks.h"
#include "product/multiply.h"
#include "workers.h"

namespace {

// The bands a product is printed in: the first is written while the others
// are computed, and the last is all that is left to write once the product
// is done. No band is shorter than the blocks the threads take.
constexpr size_t printedBands = 8;

// The printer, on one thread, keeps pace with the product on `threads` where
// the inner dimension is this much per thread or more: a cell takes some
// 20 ns to format and write, and its multiply-adds 4 ps each on all of 15
// cores, some 60 ps on one. Below that the printer would lag behind, and
// would only hold up the product it shares the CPUs with (and the panels of b
// packed for all bands cost fresh memory): the product is printed once done,
// on every CPU.
constexpr size_t streamedDepthPerThread = 300;

size_t rowsPerBandOf(size_t rows) {
    const size_t band = std::max((rows + printedBands - 1) / printedBands, threadBlockRows);
    return (band + kernelRows - 1) / kernelRows * kernelRows;
}

struct Printing {
    const Matrix *a, *b;
    Matrix *c;
    unsigned threads;
    char *buffer; // the printer's
    Progress rowsFinal;
    std::atomic<bool> failed{false};
    bool written = true;
    int error = 0;
};

bool bandDone(void *context, size_t rows) {
    Printing &p = *static_cast<Printing *>(context);
    advance(p.rowsFinal, rows - p.rowsFinal.value.load(std::memory_order_relaxed));
    return !p.failed.load(std::memory_order_relaxed);
}

void compute(void *context) {
    Printing &p = *static_cast<Printing *>(context);
    multiplyIntoInBands(p.a, p.b, p.c, p.threads, rowsPerBandOf(p.c->rows), bandDone, &p);
}

void print(void *context) {
    Printing &p = *static_cast<Printing *>(context);
    p.written = writeMatrixAsRowsFinish(STDOUT_FILENO, p.c, p.rowsFinal, p.buffer);
    p.error = errno;
    if (!p.written) p.failed.store(true, std::memory_order_relaxed);
}

} // namespace

bool printProduct(const Matrix *a, const Matrix *b) {
    Matrix *c = matrix_alloc(a->rows, b->cols);
    const unsigned threads = workersForProduct(a->rows, b->cols, a->cols);
    // On one thread the product's CPU is the printer's too: one after the other.
    if (threads <= 1 || a->cols < streamedDepthPerThread * threads) {
        multiplyIntoWith(a, b, c, threads, Kernel::best);
        return printMatrix(c);
    }
    // The printer's buffer before the product's blocks, which it can do
    // without, as the calling thread alone prints with one of its own.
    const size_t bufferBytes = rowsPrintingBytes(c);
    char *buffer = bufferBytes ? static_cast<char *>(allocateBuffer(bufferBytes)) : nullptr;
    if (bufferBytes && !buffer) dieOutOfMemory();
    Printing p;
    p.a = a;
    p.b = b;
    p.c = c;
    p.threads = threads;
    p.buffer = buffer;
    runBeside(compute, print, &p);
    releaseBlock(buffer, bufferBytes);
    errno = p.error;
    return p.written;
}
