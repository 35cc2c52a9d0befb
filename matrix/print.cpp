// The printer: values are formatted in chunks of cells, several chunks at a
// time on as many threads, and each round of chunks goes out in one writev.
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "matrix_io.h"
#include "memory.h"
#include "number_text.h"
#include "parallel.h"

namespace {

// Cells per chunk: enough to make a thread worth its start.
constexpr size_t chunkCells = size_t(1) << 16;
// The most a cell can take: its value, its space, and the line feed of its row.
constexpr size_t cellRoom = maxFormattedLength + 2;

bool writeAll(int fd, iovec *pieces, size_t count) {
    while (count > 0) {
        ssize_t n = writev(fd, pieces, int(std::min<size_t>(count, IOV_MAX)));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size_t done = size_t(n);
        while (count > 0 && done >= pieces->iov_len) {
            done -= pieces->iov_len;
            ++pieces;
            --count;
        }
        if (count > 0) {
            pieces->iov_base = static_cast<char *>(pieces->iov_base) + done;
            pieces->iov_len -= done;
        }
    }
    return true;
}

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

} // namespace

bool writeMatrix(int fd, const Matrix *m) {
    char header[32];
    size_t headerLength = size_t(snprintf(header, sizeof header, "%d %d\n", int(m->rows), int(m->cols)));
    if (m->cols == 0) return writeEmptyRows(fd, header, headerLength, m->rows);

    const size_t cells = size_t(m->rows) * m->cols;
    const size_t chunks = (cells + chunkCells - 1) / chunkCells;
    const size_t threads = std::clamp<size_t>(std::min<size_t>(usableCpus(), chunks), 1, 64);
    const size_t bufferSize = std::min(cells, chunkCells) * cellRoom;
    char *buffers[64];
    for (size_t t = 0; t < threads; ++t)
        if (!(buffers[t] = static_cast<char *>(allocateBlock(bufferSize)))) dieOutOfMemory();

    iovec pieces[65];
    pieces[0] = {header, headerLength};
    size_t count = 1;
    bool written = true;
    for (size_t chunk = 0; chunk < chunks && written; chunk += threads) {
        size_t round = std::min(threads, chunks - chunk);
        runInParallel(round, [&](size_t i) {
            size_t first = (chunk + i) * chunkCells;
            char *end = formatCells(m, first, std::min(cells, first + chunkCells), buffers[i]);
            pieces[count + i] = {buffers[i], size_t(end - buffers[i])};
        });
        written = writeAll(fd, pieces, count + round);
        count = 0;
    }
    if (count > 0) written = writeAll(fd, pieces, count); // no cells: the header alone
    int error = errno;
    for (size_t t = 0; t < threads; ++t) free(buffers[t]);
    errno = error;
    return written;
}

bool printMatrix(const Matrix *m) { return writeMatrix(STDOUT_FILENO, m); }
