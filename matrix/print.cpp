// The printer: values are formatted in chunks of cells by as many threads as
// there are CPUs, while the calling thread writes the chunks, in order, with
// few large writev calls.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "matrix_io.h"
#include "number_text.h"
#include "parallel.h"
#include "write_all.h"

namespace {

// Cells per chunk: enough that handing a chunk from a formatter to the writer
// costs little beside formatting it. A chunk's buffer has room for the
// longest text, but whole numbers fill a sixth of it: buffers come from
// malloc, in small pages, so that memory is taken only for what is written.
constexpr size_t chunkCells = size_t(1) << 16;
// The most a cell can take: its value, its space, and the line feed of its row.
constexpr size_t cellRoom = maxFormattedLength + 2;

// Formats cells [first, last) in row-major order, a line feed after each
// row's last value, and returns the end of the text.
char *formatCells(const Matrix *m, size_t first, size_t last, char *out) {
    size_t row = first / m->cols, col = first % m->cols;
    for (size_t cell = first; cell < last; ++row, col = 0) {
        const double *values = m->values[row];
        size_t stop = std::min<size_t>(m->cols, col + (last - cell));
        cell += stop - col;
        for (; col < stop; ++col) {
            out = formatG(out, values[col]);
            *out++ = ' ';
        }
        if (stop == m->cols) *out++ = '\n';
    }
    return out;
}

// A matrix without columns prints as its header and one empty line per row.
bool writeEmptyRows(int fd, const char *header, size_t headerLength, size_t rows) {
    static char feeds[1 << 16];
    memset(feeds, '\n', sizeof feeds);
    iovec first{const_cast<char *>(header), headerLength};
    if (!writeAll(fd, &first, 1)) return false;
    while (rows > 0) {
        size_t n = std::min(rows, sizeof feeds);
        iovec piece{feeds, n};
        if (!writeAll(fd, &piece, 1)) return false;
        rows -= n;
    }
    return true;
}

// Formats and writes the cells on this thread alone, a chunk at a time.
bool writeCellsHere(int fd, const Matrix *m, size_t cells, iovec header) {
    char *buffer = static_cast<char *>(malloc(std::min(cells, chunkCells) * cellRoom));
    if (!buffer) dieOutOfMemory();
    bool written = true;
    iovec pieces[2] = {header, {}};
    size_t count = 1; // the header goes out with the first chunk
    for (size_t begin = 0; begin < cells && written; begin += chunkCells) {
        char *end = formatCells(m, begin, std::min(cells, begin + chunkCells), buffer);
        pieces[count++] = {buffer, size_t(end - buffer)};
        written = writeAll(fd, pieces, count);
        count = 0;
    }
    if (written && count > 0) written = writeAll(fd, pieces, count);
    int error = errno;
    free(buffer);
    errno = error;
    return written;
}

// Formatters and one writer: worker w formats chunks w, w + W, w + 2W, ...
// into its two buffers in turn, and the calling thread writes the chunks in
// order as they become ready, a run of ready ones per writev. A buffer is
// formatted into again only once what it held has been written.
struct Slot {
    std::atomic<int> ready{0}; // 1 while it holds a chunk not yet written
    iovec text{};
};

bool writeCellsInParallel(int fd, const Matrix *m, size_t cells, iovec header, size_t workers) {
    constexpr size_t maxWorkers = 64;
    const size_t chunks = (cells + chunkCells - 1) / chunkCells;
    workers = std::min(workers, maxWorkers);
    char *buffers[maxWorkers][2];
    for (size_t w = 0; w < workers; ++w)
        for (char *&buffer : buffers[w])
            if (!(buffer = static_cast<char *>(malloc(chunkCells * cellRoom)))) dieOutOfMemory();
    Slot slots[maxWorkers][2];
    std::atomic<bool> stop{false};
    std::atomic<int> go{0};
    size_t started = 0;

    auto work = [&](size_t w) {
        go.wait(0);
        for (size_t k = 0, chunk = w; chunk < chunks; ++k, chunk += started) {
            Slot &slot = slots[w][k % 2];
            slot.ready.wait(1);
            if (stop.load()) return;
            size_t begin = chunk * chunkCells;
            char *end = formatCells(m, begin, std::min(cells, begin + chunkCells), buffers[w][k % 2]);
            slot.text = {buffers[w][k % 2], size_t(end - buffers[w][k % 2])};
            slot.ready.store(1);
            slot.ready.notify_all();
        }
    };
    std::thread threads[maxWorkers];
    for (; started < workers; ++started) {
        try {
            threads[started] = std::thread(work, started);
        } catch (const std::system_error &) {
            break;
        }
    }
    if (started == 0) {
        for (size_t w = 0; w < workers; ++w)
            for (char *buffer : buffers[w]) free(buffer);
        return writeCellsHere(fd, m, cells, header);
    }
    go.store(1);
    go.notify_all();

    bool written = writeAll(fd, &header, 1);
    int error = errno;
    iovec run[maxWorkers];
    for (size_t chunk = 0; chunk < chunks && written;) {
        size_t count = 0;
        size_t last = std::min(chunks, chunk + started);
        for (size_t c = chunk; c < last; ++c) {
            Slot &slot = slots[c % started][c / started % 2];
            if (c == chunk) slot.ready.wait(0); // the first must be waited for
            else if (slot.ready.load() == 0) break;
            run[count++] = slot.text;
        }
        written = writeAll(fd, run, count);
        error = errno;
        for (size_t c = chunk; c < chunk + count; ++c) {
            Slot &slot = slots[c % started][c / started % 2];
            slot.ready.store(0);
            slot.ready.notify_all();
        }
        chunk += count;
    }
    if (!written) { // release the formatters, whatever they wait for
        stop.store(true);
        for (size_t w = 0; w < started; ++w)
            for (Slot &slot : slots[w]) {
                slot.ready.store(0);
                slot.ready.notify_all();
            }
    }
    for (size_t w = 0; w < started; ++w) threads[w].join();
    for (size_t w = 0; w < workers; ++w)
        for (char *buffer : buffers[w]) free(buffer);
    errno = error;
    return written;
}

} // namespace

bool writeMatrix(int fd, const Matrix *m) {
    char header[32];
    size_t headerLength = size_t(snprintf(header, sizeof header, "%d %d\n", int(m->rows), int(m->cols)));
    if (m->cols == 0) return writeEmptyRows(fd, header, headerLength, m->rows);
    const size_t cells = size_t(m->rows) * m->cols;
    const size_t chunks = (cells + chunkCells - 1) / chunkCells;
    const size_t workers = std::min<size_t>(usableCpus(), chunks);
    iovec head{header, headerLength};
    return workers > 1 ? writeCellsInParallel(fd, m, cells, head, workers) : writeCellsHere(fd, m, cells, head);
}

bool printMatrix(const Matrix *m) { return writeMatrix(STDOUT_FILENO, m); }
