// Writing a matrix in the printed form, what matcalc writes: whole, or a
// band of rows at a time.
#pragma once

#include <sys/uio.h>

#include <cstddef>

#include "matrix.h"

// Writes m in the printed form: "%d %d\n" with the counts, then each row as
// its values in "%g " followed by "\n". Returns false, with errno set, when
// the output could not be written.
bool writeMatrix(int fd, const Matrix *m);

// writeMatrix with `formatters` threads formatting while the calling thread
// writes; with 0 the calling thread does both. The bytes are the same.
bool writeMatrixWith(int fd, const Matrix *m, unsigned formatters);

// writeMatrix to standard output.
bool printMatrix(const Matrix *m);

// The printed text of a band of a matrix's rows, formatted a piece at a
// time, on any threads, into pieces that go out in order, by writeAll: how
// a product is printed a band at a time, its threads formatting one band
// where they would otherwise wait in computing the next (print_product.h).
// Its room holds the longest text of every cell and is planned against the
// memory left. A piece's text is packed at the end of what its stripe holds
// so far, one stripe after another for consecutive pieces: without a memory
// limit only the pages of the text itself take memory (under one every page
// of the room is written as it is planned, but for the first buffers' few
// MiB: memory_budget.h's mostUnwritten), and threads formatting at once fill
// a few pages, not one. The room is in huge pages where there are any, which are
// taken and given back many times faster than 4 KiB ones (on 4 KiB pages
// alone, threads that fill one page table wait for its lock in turn). The
// number of stripes is a measured choice (bench/README.md).
constexpr size_t bandTextStripes = 4;

struct BandText {
    char *buffer = nullptr;
    size_t room = 0;       // bytes of buffer: `stripes` stripes of stripeRoom
    size_t stripes = 0, stripeRoom = 0;
    size_t filled[bandTextStripes] = {}; // bytes of each stripe taken, changed by atomic adds
    size_t faulted[bandTextStripes] = {}; // bytes of each stripe whose pages are there
    iovec *pieces = nullptr;
    size_t mostPieces = 0;
    // The band being formatted: m's cells [first, first + cells), the
    // header line first where headed, in `count` pieces with the header.
    size_t first = 0, cells = 0;
    bool headed = false;
    size_t count = 0;
    char header[32];
};

// Room for bands of up to `rows` of m's rows; false, having taken nothing,
// without the memory for it.
bool allocateBandText(BandText &text, const Matrix *m, size_t rows);

// Starts text on m's rows [row0, row0 + rows), the header line first where
// row0 is 0; returns the pieces of its cells. Once formatBandPiece has
// formatted each of them, on whichever threads, its pieces are the bytes
// that writeMatrix writes for those rows.
size_t startBandText(BandText &text, const Matrix *m, size_t row0, size_t rows);
void formatBandPiece(BandText &text, const Matrix *m, size_t piece);

// Before a started band's pieces are formatted: the pages that its text is
// expected to fill, beyond those of the bands before it, faulted in on
// `threads` workers. Threads formatting at once fill the same few pages;
// where fresh memory comes slowly, every one of them would wait for each.
// The text's length is guessed from a sample of its cells.
void faultInBandText(BandText &text, const Matrix *m, unsigned threads);

void releaseBandText(BandText &text);
