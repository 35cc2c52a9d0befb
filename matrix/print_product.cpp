#include "print_product.h"
#include "print_product_test_hooks.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "ceil_div.h"
#include "failure.h"
#include "print/print.h"
#include "memory_blocks.h"
#include "product/multiply.h"
#include "progress.h"
#include "workers.h"
#include "write_all.h"

namespace {

// The bands a product is printed in: each is formatted while the next is
// computed and written while the one after it is, and the last is all that
// is left to format and write once the product is done. So the bands grow
// shorter, each a third of the rows left (in whole tiles): the first long,
// where a band's own cost (its threads started and stopped, and finer
// blocks) counts for little, the last short. A band is at most `longest`
// rows rounded up to whole tiles (838 rows make 840 on tiles of 6 or 12):
// `longest` is a quarter of the rows or longestBandCells' worth, whichever is
// fewer, but never fewer than a thread's block of rows or a 32nd of the
// rows, so that the bands stay few (mostBands at most). A band is at least a
// thread's block of rows, and the rows left that would make a band shorter
// than that join the one before: the last band may be up to a thread's
// block longer. So the memory of two bands' values and texts is bounded by
// longestBandCells (2 x 64 MiB and 2 x some 126 MB) only where a thread's
// block of rows, and a 32nd of the rows, are within it, give or take the
// rounding to tiles.
constexpr size_t mostBands = 128;
constexpr size_t longestBandCells = size_t(1) << 23;

// Bands pay on this many threads or more. The text is formatted on the
// product's threads either way; what bands save is the time that writing the
// text takes beyond formatting it, which grows with the threads that format
// it. On fewer threads, formatting takes the printer longer than writing,
// and the bands' own cost (b packed again for each band where it can't be
// packed in place, the writer's core taken from the product) comes on top:
// bench/README.md has what was measured.
constexpr unsigned bandedFromThreads = 12;

size_t planBands(size_t rows, size_t cols, size_t (&ends)[mostBands]) {
    const KernelPlan &plan = bestKernelPlan();
    const size_t threadBlockRows = plan.threadBlockRows, tileRows = plan.tileRows;
    const size_t longest =
        std::max({std::min((rows + 3) / 4, longestBandCells / cols), threadBlockRows, (rows + 31) / 32});
    size_t bands = 0;
    for (size_t row0 = 0; row0 < rows; row0 = ends[bands++]) {
        size_t band = std::clamp((rows - row0) / 3, threadBlockRows, longest);
        band = roundUp(band, tileRows);
        // Rows too few for a band of their own go with this one: a band costs
        // its steps started and ended, and b packed again where it isn't
        // packed in place, whatever its rows.
        if (rows - row0 < band + threadBlockRows || bands + 1 == mostBands) band = rows - row0;
        ends[bands] = row0 + band;
    }
    return bands;
}

// Band k's values lie on block k % 2 and its text in text k % 2: band k is
// formatted while band k + 1 is computed, by the product's threads where
// they would wait, and what is left of it once band k + 1 is done; then the
// writer writes it while band k + 2 is computed. So a block is computed into
// again once the band it held is formatted, and a text formatted into again
// once the band it held is written.
struct BandPrinting {
    const Matrix *a;
    Matrix *b; // used up where the product packs it in place
    Matrix c; // every band's rows on its block
    size_t ends[mostBands], bands;
    unsigned threads;
    BandText texts[2];
    size_t computed = 0; // bands
    // The band being formatted, whose pieces the threads take one by one.
    BandText *formatting = nullptr;
    size_t pieces = 0;
    std::atomic<size_t> nextPiece{0};
    GrowingCount formatted, written; // bands
    std::atomic<bool> failed{false};    // a write failed
    std::atomic<bool> abandoned{false}; // no memory for the bands: nothing computed
    int error = 0;
    Output out{STDOUT_FILENO, false};
};

// A piece of the band being formatted, on a thread of the product.
bool formatAPiece(void *context) {
    BandPrinting &p = *static_cast<BandPrinting *>(context);
    if (!p.formatting) return false;
    const size_t piece = p.nextPiece.fetch_add(1, std::memory_order_relaxed);
    if (piece >= p.pieces) return false;
    formatBandPiece(*p.formatting, &p.c, piece);
    return true;
}

// The rest of the band being formatted, on the product's threads, and the
// band handed to the writer.
void finishFormatting(BandPrinting &p) {
    if (!p.formatting) return;
    const size_t taken = std::min(p.nextPiece.load(std::memory_order_relaxed), p.pieces);
    if (taken < p.pieces) {
        const unsigned workers =
            runWorkers(unsigned(std::min<size_t>(p.threads, p.pieces - taken)), [&](unsigned, unsigned) {
                while (formatAPiece(&p)) {
                }
            });
        phaseRan("printed band: formatting finished", workers, p.pieces - taken);
    }
    p.formatting = nullptr;
    advance(p.formatted);
}

// After each band, on the calling thread, while the product's threads wait:
// the band before it formatted to the end and handed on, and this band's
// formatting started, or for the last band done.
bool bandComputed(void *context, size_t rows) {
    BandPrinting &p = *static_cast<BandPrinting *>(context);
    const size_t band = p.computed++, row0 = band ? p.ends[band - 1] : 0;
    finishFormatting(p);
    if (band >= 2) waitUntil(p.written, band - 1);
    if (p.failed.load()) return false;
    p.pieces = startBandText(p.texts[band % 2], &p.c, row0, rows - row0);
    faultInBandText(p.texts[band % 2], &p.c, p.threads);
    p.nextPiece.store(0, std::memory_order_relaxed);
    p.formatting = &p.texts[band % 2];
    if (band + 1 == p.bands) finishFormatting(p);
    return true;
}

void computeBands(void *context) {
    BandPrinting &p = *static_cast<BandPrinting *>(context);
    if (!multiplyIntoInBands(p.a, p.b, &p.c, p.threads, p.ends, p.bands, bandComputed, formatAPiece, &p)) {
        p.abandoned.store(true);
        advance(p.formatted, p.bands); // the writer's wait ends
    }
}

// A band's text goes out in calls of a few MiB: a product of 8000 x 8000
// whose bands of 100 MB went to a file in one call each took 1.7 times as
// long on Linux.
constexpr size_t bytesPerWrite = size_t(2) << 20;

// Beside the product: each band's text written once it is formatted.
void writeBands(void *context) {
    BandPrinting &p = *static_cast<BandPrinting *>(context);
    for (size_t band = 0; band < p.bands; ++band) {
        waitUntil(p.formatted, band + 1);
        if (p.abandoned.load()) return;
        if (band == 0) progressBeforeResults();
        const BandText &text = p.texts[band % 2];
        if (!writeAllTo(p.out, text.pieces, text.count, bytesPerWrite)) {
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
bool printInBands(BandPrinting &p, bool &printed) {
    const size_t cols = p.b->cols;
    const size_t longest = tallestBand(0, p.ends, p.bands);
    size_t cells = 0, valueBytes = 0;
    const bool fits = !__builtin_mul_overflow(longest, cols, &cells) &&
                      !__builtin_mul_overflow(cells, sizeof(double), &valueBytes);
    double *blocks[2] = {};
    for (double *&block : blocks) block = fits ? static_cast<double *>(allocateBlock(valueBytes)) : nullptr;
    p.c.values = static_cast<double **>(allocateBuffer(p.c.rows * sizeof(double *)));
    bool allocated = blocks[0] && blocks[1] && p.c.values;
    for (BandText &text : p.texts) allocated = allocated && allocateBandText(text, &p.c, longest);
    if (allocated) {
        void *const valueBlocks[] = {blocks[0], blocks[1]};
        const size_t bytes[] = {valueBytes, valueBytes};
        faultInBlocks(valueBlocks, bytes, 2, p.threads);
        for (size_t k = 0, i = 0; k < p.bands; ++k)
            for (const size_t row0 = i; i < p.ends[k]; ++i) p.c.values[i] = blocks[k % 2] + (i - row0) * cols;
        allocated = runBeside(computeBands, writeBands, &p) && !p.abandoned.load();
        if (auto hook = bandsPrintedHook.load(std::memory_order_relaxed); hook && allocated) hook(p.bands);
    }
    for (BandText &text : p.texts) releaseBandText(text);
    releaseBlock(p.c.values, p.c.rows * sizeof(double *));
    for (double *block : blocks) releaseBlock(block, valueBytes);
    printed = !p.failed.load();
    errno = p.error;
    return allocated;
}

} // namespace

std::atomic<void (*)(size_t bands)> bandsPrintedHook{nullptr};

bool printProduct(const Matrix *a, Matrix *b) {
    const unsigned threads = workersForProduct(a->rows, b->cols, a->cols);
    BandPrinting p;
    p.a = a;
    p.b = b;
    p.c = {a->rows, b->cols, nullptr};
    p.threads = threads;
    // On fewer threads than bands pay on, or in a single band, which leaves
    // nothing to write while another is computed, the product is printed
    // once done, its formatting beside its writing. (The bands follow the
    // kernel's blocks: a product on fewer threads plans none, and so never
    // asks the CPU for its caches.)
    p.bands = b->cols && threads >= bandedFromThreads ? planBands(a->rows, b->cols, p.ends) : 1;
    bool printed = true;
    const bool banded = p.bands > 1;
    if (banded) {
        p.out = outputTo(STDOUT_FILENO);
        if (printInBands(p, printed)) return printed;
        mapLargeBlocksApart(); // the bands' blocks are let go for the whole product's
    }
    Matrix *c = matrix_alloc(a->rows, b->cols);
    multiplyIntoWith(a, b, c, threads, nullptr);
    return printMatrix(c);
}
