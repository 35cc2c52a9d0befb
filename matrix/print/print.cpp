// The printer: the cells are formatted a chunk at a time by formatter
// threads, up to one per CPU, while the calling thread writes the finished
// chunks in order, a run of them per writev call. A product printed in bands
// has each band formatted a piece at a time, on the product's threads, into
// a text of its own (BandText), which its writer writes.
#include "print.h"

#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ceil_div.h"
#include "failure.h"
#include "memory_blocks.h"
#include "memory_budget.h"
#include "progress.h"
#include "number_text.h"
#include "workers.h"
#include "write_all.h"

namespace {

// Cells per chunk: enough that handing a chunk from a formatter to the writer
// costs little beside formatting it. A chunk's buffer has room for the
// longest text of every cell, though whole numbers below a million fill
// about half of it; without a memory limit only the pages that are written
// into take memory, but the whole buffer is planned against the memory left,
// as the longest text would fill it.
constexpr size_t chunkCells = size_t(1) << 16;
// The most a cell's text can take: its value, its space, and the line feed
// of its row; and what a buffer needs to format `cells` cells in place.
constexpr size_t cellRoom = longestFormattedText + 2;
constexpr size_t formattingRoom(size_t cells) { return cells * cellRoom + formattingSlack; }
constexpr size_t chunkBytes = formattingRoom(chunkCells);

// Formats cells [first, last) in row-major order, a line feed after each
// row's last value, and returns the end of the text.
char *formatCells(const Matrix *m, size_t first, size_t last, char *out) {
    size_t row = first / m->cols, col = first % m->cols;
    for (size_t cell = first; cell < last; ++row, col = 0) {
        const double *values = m->values[row];
        size_t stop = std::min<size_t>(m->cols, col + (last - cell));
        cell += stop - col;
        out = formatRun(out, values + col, stop - col);
        if (stop == m->cols) *out++ = '\n';
    }
    progressAdd(last - first);
    return out;
}

// A matrix without columns prints as its header and one empty line per row.
bool writeEmptyRows(const Output &out, const char *header, size_t headerLength, size_t rows) {
    static char feeds[1 << 16];
    memset(feeds, '\n', sizeof feeds);
    iovec first{const_cast<char *>(header), headerLength};
    if (!writeAllTo(out, &first, 1)) return false;
    while (rows > 0) {
        size_t n = std::min(rows, sizeof feeds);
        iovec piece{feeds, n};
        if (!writeAllTo(out, &piece, 1)) return false;
        rows -= n;
    }
    return true;
}

// Formats and writes m's cells on this thread alone, a chunk at a time. The
// header goes out with the first chunk.
bool writeCellsHere(const Output &out, const Matrix *m, size_t cells, iovec header) {
    const size_t bufferBytes = formattingRoom(std::min(cells, chunkCells));
    char *buffer = static_cast<char *>(allocateBuffer(bufferBytes));
    if (!buffer) dieOutOfMemory();
    bool written = true;
    iovec pieces[2] = {header, {}};
    size_t count = 1;
    for (size_t begin = 0; begin < cells && written; begin += chunkCells) {
        char *end = formatCells(m, begin, std::min(cells, begin + chunkCells), buffer);
        pieces[count++] = {buffer, size_t(end - buffer)};
        written = writeAllTo(out, pieces, count);
        count = 0;
    }
    if (written && count > 0) written = writeAllTo(out, pieces, count);
    int error = errno;
    releaseBlock(buffer, bufferBytes);
    errno = error;
    return written;
}

// Formatters and one writer. Chunk c is formatted by formatter c % F into
// slot c / F % slotsPerFormatter of its ring, and the calling thread writes
// the chunks in order as they become ready, a run of ready ones per writev.
// Both sides name a chunk's slot by that one rule. A slot is formatted into
// again only once the chunk it held has been written. The slots' buffers are
// numbered slot by slot, formatter f's slot s as f + s F, so that the first
// `chunks` of them are all that are used.
constexpr size_t slotsPerFormatter = 2;
constexpr size_t maxFormatters = mostWorkers - 1; // and the writer

struct Formatter {
    iovec texts[slotsPerFormatter] = {};
    GrowingCount formatted; // chunks this formatter has finished
};

struct Printing {
    Output out;
    const Matrix *m;
    size_t cells;
    size_t chunkCells;   // cells per chunk (chunkCellsFor)
    size_t chunks;       // the chunks of those, numbered from 0
    char *slots[slotsPerFormatter * maxFormatters]; // their buffers, each formattingRoom(chunkCells) long
    Formatter ring[maxFormatters];
    GrowingCount written; // chunks written, or past every chunk once writing failed
    std::atomic<bool> failed{false};
};

// Where chunks go. `formatters` here is the number of formatters that
// started, as runWorkers tells every worker, not the number asked for.
size_t formatterOf(size_t formatters, size_t chunk) { return chunk % formatters; }
size_t slotOf(size_t formatters, size_t chunk) { return chunk / formatters % slotsPerFormatter; }
size_t slotsFor(size_t formatters, size_t chunks) { return std::min(chunks, formatters * slotsPerFormatter); }

// Cells per chunk for `formatters` formatters. Under a memory limit every
// page of a run's buffers past its first mostUnwritten bytes is charged as
// they are planned (memory_budget.h), though whole numbers below a million
// fill about half of a chunk's room: the pages that no text would write are
// zeroed all the same, beside the work. There the chunks of a print whose
// slots would take more than mostUnwritten are cut shorter where the slots
// would take more than the run may still leave unwritten, so that only their
// text writes their pages, as without a limit: down to a sixteenth of
// chunkCells, 4096 cells, still long beside handing a chunk over. (A smaller
// print never asks whether there is a limit.)
size_t chunkCellsFor(size_t cells, size_t formatters) {
    const size_t slots = slotsFor(formatters, ceilDiv(cells, chunkCells));
    if (slots * chunkBytes <= mostUnwritten || !processMemoryPlanner().limited()) return chunkCells;
    const uint64_t unwritten = processMemoryPlanner().unwrittenLeft();
    if (slots * chunkBytes <= unwritten) return chunkCells;
    const size_t slotRoom = size_t(unwritten) / (slotsPerFormatter * formatters);
    return std::max(chunkCells / 16, slotRoom > formattingSlack ? (slotRoom - formattingSlack) / cellRoom : 0);
}

void formatChunks(Printing &p, size_t formatter, size_t formatters) {
    Formatter &own = p.ring[formatter];
    for (size_t chunk = formatter; chunk < p.chunks; chunk += formatters) {
        // The chunk this slot held last must be out.
        const size_t reuse = slotsPerFormatter * formatters;
        if (chunk >= reuse) waitUntil(p.written, chunk - reuse + 1);
        if (p.failed.load()) break;
        size_t slot = slotOf(formatters, chunk), begin = chunk * p.chunkCells;
        char *buffer = p.slots[formatter + slot * formatters];
        char *end = formatCells(p.m, begin, std::min(p.cells, begin + p.chunkCells), buffer);
        own.texts[slot] = {buffer, size_t(end - buffer)};
        advance(own.formatted);
    }
}

// Writes the chunks in order; returns false, with errno set, when a write
// fails. A run is at most one chunk per formatter, 255 chunks of chunkBytes
// (some 250 MB), within the largest transfer that any system allows; writeAll
// would cut a longer one into calls that are.
bool writeChunks(Printing &p, iovec header, size_t formatters) {
    if (!writeAllTo(p.out, &header, 1)) return false;
    iovec run[maxFormatters];
    for (size_t chunk = 0; chunk < p.chunks;) {
        size_t count = 0;
        for (size_t c = chunk; c < p.chunks && count < formatters; ++c, ++count) {
            Formatter &from = p.ring[formatterOf(formatters, c)];
            size_t needed = c / formatters + 1;
            if (c == chunk) waitUntil(from.formatted, needed); // the first must be waited for
            else if (from.formatted.value.load(std::memory_order_acquire) < needed) break;
            run[count] = from.texts[slotOf(formatters, c)];
        }
        if (!writeAllTo(p.out, run, count)) return false;
        chunk += count;
        advance(p.written, count);
    }
    return true;
}

// Formats m's cells on `formatters` formatters while the calling thread
// writes them; where the formatters can't be had, the calling thread does
// both.
bool writeCellsInParallel(const Output &out, const Matrix *m, size_t cells, iovec header, unsigned formatters) {
    Printing p;
    p.out = out;
    p.m = m;
    p.cells = cells;
    // The formatters' slots come first: as many formatters as have memory
    // for their slots, down to none, when the calling thread formats alone.
    // Fewer may start: they use fewer of the slots.
    formatters = std::min<unsigned>(formatters, maxFormatters);
    p.chunkCells = chunkCellsFor(cells, formatters);
    p.chunks = ceilDiv(cells, p.chunkCells);
    const size_t slotBytes = formattingRoom(p.chunkCells);
    size_t made = allocateBuffers(p.slots, slotsFor(formatters, p.chunks), slotBytes);
    if (made < slotsFor(formatters, p.chunks)) formatters = unsigned(made / slotsPerFormatter);
    auto release = [&] {
        releaseBuffers(p.slots, made, slotBytes);
        made = 0;
    };
    if (formatters == 0) {
        release();
        return writeCellsHere(out, m, cells, header);
    }
    bool written = true;
    int error = 0;
    // The formatters and the writer: worker 0, the calling thread, writes;
    // the others format. The ring is laid out for the formatters that started.
    const unsigned workers = runWorkers(formatters + 1, [&](unsigned worker, unsigned workers) {
        if (workers == 1) { // no thread could be started: the buffers go to the calling thread
            release();
            written = writeCellsHere(out, m, cells, header);
            error = errno;
            return;
        }
        if (worker > 0) {
            formatChunks(p, worker - 1, workers - 1);
            return;
        }
        written = writeChunks(p, header, workers - 1);
        error = errno;
        if (!written) { // release the formatters, whatever they wait for
            p.failed.store(true);
            advance(p.written, p.chunks);
        }
    });
    phaseRan("printer: cells formatted", workers - 1, p.chunks);
    release();
    errno = error;
    return written;
}

// The header line, "%d %d\n" with m's counts, into `header`.
iovec headerOf(const Matrix *m, char (&header)[32]) {
    return {header, size_t(snprintf(header, sizeof header, "%d %d\n", int(m->rows), int(m->cols)))};
}

} // namespace

bool writeMatrixWith(int fd, const Matrix *m, unsigned formatters) {
    char header[32];
    const iovec head = headerOf(m, header);
    const Output out = outputTo(fd);
    if (m->cols == 0) return writeEmptyRows(out, header, head.iov_len, m->rows);
    const size_t cells = size_t(m->rows) * m->cols;
    const size_t chunks = ceilDiv(cells, chunkCells);
    // A single chunk leaves nothing to format while another is written.
    formatters = chunks > 1 ? unsigned(std::min<size_t>(formatters, chunks)) : 0;
    return formatters > 0 ? writeCellsInParallel(out, m, cells, head, formatters) : writeCellsHere(out, m, cells, head);
}

namespace {

// The workers asked for here are the formatters, one for each chunk, as many
// as there are CPUs; the calling thread, which writes and mostly waits in
// write, comes on top of them: N formatters run N + 1 threads. Where one
// worker is all there is, the calling thread does both: 0 formatters.
unsigned formattersFor(size_t cells) {
    const size_t chunks = ceilDiv(cells, chunkCells);
    const unsigned formatters = workersFor({.units = chunks, .secondWorkerAt = 2, .perWorker = 1});
    return formatters > 1 ? formatters : 0;
}

} // namespace

bool writeMatrix(int fd, const Matrix *m) {
    progressPhase(ProgressPhase::writing, uint64_t(m->rows) * m->cols);
    return writeMatrixWith(fd, m, formattersFor(size_t(m->rows) * m->cols));
}

namespace {

// The cells of a band's piece: some 20 microseconds of formatting, short
// beside the product's steps, between which a thread takes one. Its text is
// formatted on the stack of the thread that takes it (15 KiB of a worker's
// 256), then copied to its stripe, which holds its text alone.
constexpr size_t bandPieceCells = 1024;
constexpr size_t pieceRoom = bandPieceCells * cellRoom;

} // namespace

bool allocateBandText(BandText &text, const Matrix *m, size_t rows) {
    size_t cells;
    if (__builtin_mul_overflow(rows, size_t(m->cols), &cells)) return false;
    const size_t pieces = std::max<size_t>(1, ceilDiv(cells, bandPieceCells));
    text.stripes = std::min(pieces, bandTextStripes);
    text.stripeRoom = (pieces + text.stripes - 1) / text.stripes * pieceRoom;
    if (__builtin_mul_overflow(text.stripeRoom, text.stripes, &text.room)) return false;
    text.mostPieces = pieces + 1; // and the header
    text.buffer = static_cast<char *>(allocateBlock(text.room));
    text.pieces = static_cast<iovec *>(allocateBuffer(text.mostPieces * sizeof(iovec)));
    if (text.buffer && text.pieces) return true;
    releaseBandText(text);
    return false;
}

size_t startBandText(BandText &text, const Matrix *m, size_t row0, size_t rows) {
    text.first = row0 * m->cols;
    text.cells = rows * m->cols;
    text.headed = row0 == 0;
    if (text.headed) text.pieces[0] = headerOf(m, text.header);
    const size_t pieces = ceilDiv(text.cells, bandPieceCells);
    text.count = text.headed + pieces;
    for (size_t s = 0; s < bandTextStripes; ++s) text.faulted[s] = std::max(text.faulted[s], text.filled[s]);
    std::fill(std::begin(text.filled), std::end(text.filled), 0);
    return pieces;
}

void faultInBandText(BandText &text, const Matrix *m, unsigned threads) {
    // Runs of cells spread over the band, and an eighth more for the cells
    // unlike them; consecutive pieces go to consecutive stripes, which so
    // fill alike.
    constexpr size_t runs = 16, runCells = 16;
    char sample[formattingRoom(runCells)];
    size_t sampled = 0, bytes = 0;
    for (size_t r = 0; r < runs; ++r) {
        const size_t from = text.first + text.cells / runs * r;
        const size_t to = std::min(text.first + text.cells, from + runCells);
        if (from >= to) continue;
        bytes += size_t(formatCells(m, from, to, sample) - sample);
        sampled += to - from;
    }
    if (sampled == 0) return;
    const double expected = double(bytes) / double(sampled) * 1.125 * double(text.cells) / double(text.stripes);
    const size_t perStripe = std::min(text.stripeRoom, size_t(expected) + pieceRoom);
    void *blocks[bandTextStripes] = {};
    size_t bytesOf[bandTextStripes] = {};
    for (size_t s = 0; s < text.stripes; ++s)
        if (perStripe > text.faulted[s]) {
            blocks[s] = text.buffer + s * text.stripeRoom + text.faulted[s];
            bytesOf[s] = perStripe - text.faulted[s];
            text.faulted[s] = perStripe;
        }
    faultInBlocks(blocks, bytesOf, text.stripes, threads);
}

void formatBandPiece(BandText &text, const Matrix *m, size_t piece) {
    // Formatted here first: its length decides where it goes.
    char formatted[formattingRoom(bandPieceCells)];
    const size_t from = text.first + piece * bandPieceCells;
    const size_t to = std::min(text.first + text.cells, from + bandPieceCells);
    const size_t length = size_t(formatCells(m, from, to, formatted) - formatted);
    const size_t stripe = piece % text.stripes;
    const size_t at = __atomic_fetch_add(&text.filled[stripe], length, __ATOMIC_RELAXED);
    char *place = text.buffer + stripe * text.stripeRoom + at;
    memcpy(place, formatted, length);
    text.pieces[text.headed + piece] = {place, length};
}

void releaseBandText(BandText &text) {
    releaseBlock(text.buffer, text.room);
    releaseBlock(text.pieces, text.mostPieces * sizeof(iovec));
    text = BandText{};
}

bool printMatrix(const Matrix *m) { return writeMatrix(STDOUT_FILENO, m); }
