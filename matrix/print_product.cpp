#include "print_product.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "failure.h"
#include "matrix_io.h"
#include "memory_blocks.h"
#include "product/multiply.h"
#include "progress.h"
#include "workers.h"
#include "write_all.h"

namespace {

// The bands a product is printed in: each is written while the next is
// computed, and the last is all that is left to write once the product is
// done. So the bands grow shorter, each a third of the rows left: the first
// long, where a band's own cost (its threads started and stopped, and finer
// blocks) counts for little, the last short. No band is longer than a
// quarter of the rows or longestBandCells, which bounds the memory of the
// values and the two texts of one (some 64 MiB and 2 x 100 MB there), nor
// shorter than the blocks the threads take or a 32nd of the rows, which
// bounds their number.
constexpr size_t mostBands = 128;

// Bands pay where the inner dimension is this much per thread or more. With
// a shorter one the product is soon done, and printing it once done, its
// formatting beside its writing, costs less than the bands' own cost: b
// packed for all of them into fresh memory, and the product paused while
// each band is formatted. On 15 threads a 4000 x 4000 product took 1.18
// times as long in bands, an 8000 x 8000 one 0.68 times.
constexpr size_t bandedDepthPerThread = 300;
constexpr size_t longestBandCells = size_t(1) << 23;

size_t planBands(size_t rows, size_t cols, size_t (&ends)[mostBands]) {
    const size_t longest =
        std::max({std::min((rows + 3) / 4, longestBandCells / cols), threadBlockRows, (rows + 31) / 32});
    size_t bands = 0;
    for (size_t row0 = 0; row0 < rows; row0 = ends[bands++]) {
        size_t band = std::clamp((rows - row0) / 3, threadBlockRows, longest);
        band = (band + kernelRows - 1) / kernelRows * kernelRows;
        ends[bands] = bands + 1 == mostBands ? rows : std::min(rows, row0 + band);
    }
    return bands;
}

// The result's rows share one band of values, which the next band's
// computing overwrites once the band before it is formatted; two texts take
// turns, one written while the other is formatted.
struct Printing {
    const Matrix *a, *b;
    Matrix c; // every band's rows on the one band of values
    size_t ends[mostBands], bands, longest;
    unsigned threads;
    BandText texts[2];
    Progress formatted, written; // bands
    std::atomic<bool> failed{false};    // a write failed
    std::atomic<bool> abandoned{false}; // no memory for the bands: nothing computed
    int error = 0;
};

// After each band, on the calling thread: its text formatted on the
// product's workers, into the text that the band before the last was
// written from.
bool formatFinalBand(void *context, size_t rows) {
    Printing &p = *static_cast<Printing *>(context);
    const size_t band = p.formatted.value.load(std::memory_order_relaxed), row0 = band ? p.ends[band - 1] : 0;
    if (band >= 2) waitUntil(p.written, band - 1);
    if (p.failed.load()) return false;
    formatBand(p.texts[band % 2], &p.c, row0, rows - row0);
    advance(p.formatted);
    return true;
}

void computeBands(void *context) {
    Printing &p = *static_cast<Printing *>(context);
    if (!multiplyIntoInBands(p.a, p.b, &p.c, p.threads, p.ends, p.bands, formatFinalBand, &p)) {
        p.abandoned.store(true);
        advance(p.formatted, p.bands); // the writer's wait ends
    }
}

// A band's text goes out in calls of a few MiB: a band of 100 MB written to a
// file in one call took Linux a quarter longer, in a product of 8000 x 8000.
constexpr size_t bytesPerWrite = size_t(2) << 20;

// Beside the product: each band's text written once it is formatted.
void writeBands(void *context) {
    Printing &p = *static_cast<Printing *>(context);
    for (size_t band = 0; band < p.bands; ++band) {
        waitUntil(p.formatted, band + 1);
        if (p.abandoned.load()) return;
        if (band == 0) progressBeforeResults();
        const BandText &text = p.texts[band % 2];
        if (!writeAll(STDOUT_FILENO, text.pieces, text.count, bytesPerWrite)) {
            p.error = errno;
            p.failed.store(true);
            advance(p.written, p.bands);
            return;
        }
        advance(p.written);
    }
}

// The product printed band by band, `printed` false when a write failed; or
// false, having written nothing, when the memory for it can't be had.
bool printInBands(Printing &p, bool &printed) {
    const size_t cols = p.b->cols;
    p.longest = 0;
    for (size_t k = 0; k < p.bands; ++k) p.longest = std::max(p.longest, p.ends[k] - (k ? p.ends[k - 1] : 0));
    size_t valueBytes = 0;
    const bool fits = !__builtin_mul_overflow(p.longest * cols, sizeof(double), &valueBytes) &&
                      p.longest * cols / cols == p.longest;
    double *values = fits ? static_cast<double *>(allocateBlock(valueBytes)) : nullptr;
    p.c.values = static_cast<double **>(allocateBuffer(p.c.rows * sizeof(double *)));
    bool allocated = values && p.c.values;
    for (BandText &text : p.texts) allocated = allocated && allocateBandText(text, &p.c, p.longest, p.threads);
    if (allocated) {
        for (size_t k = 0, i = 0; k < p.bands; ++k)
            for (const size_t row0 = i; i < p.ends[k]; ++i) p.c.values[i] = values + (i - row0) * cols;
        allocated = runBeside(computeBands, writeBands, &p) && !p.abandoned.load();
        if (auto hook = bandsPrintedHook.load(std::memory_order_relaxed); hook && allocated) hook(p.bands);
    }
    for (BandText &text : p.texts) releaseBandText(text);
    releaseBlock(p.c.values, p.c.rows * sizeof(double *));
    releaseBlock(values, valueBytes);
    printed = !p.failed.load();
    errno = p.error;
    return allocated;
}

} // namespace

std::atomic<void (*)(size_t bands)> bandsPrintedHook{nullptr};

bool printProduct(const Matrix *a, const Matrix *b) {
    const unsigned threads = workersForProduct(a->rows, b->cols, a->cols);
    Printing p;
    p.a = a;
    p.b = b;
    p.c = {a->rows, b->cols, nullptr};
    p.threads = threads;
    p.bands = b->cols ? planBands(a->rows, b->cols, p.ends) : 1;
    // On one thread the product's CPU is the printer's too, and a single
    // band leaves nothing to write while another is computed: the product
    // is printed once done, its formatting beside its writing.
    bool printed = true;
    const bool banded = threads > 1 && p.bands > 1 && b->cols > 0 && a->cols >= bandedDepthPerThread * threads;
    if (banded) {
        if (printInBands(p, printed)) return printed;
        mapLargeBlocksApart(); // the bands' blocks, let go, leave room for the whole product's
    }
    Matrix *c = matrix_alloc(a->rows, b->cols);
    multiplyIntoWith(a, b, c, threads, Kernel::best);
    return printMatrix(c);
}
