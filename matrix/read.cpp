#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "matrix_io.h"
#include "number_text.h"

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool allSpace(const char *begin, const char *end) {
    for (const char *p = begin; p < end; ++p)
        if (!isSpace(*p)) return false;
    return true;
}

[[gnu::format(printf, 3, 4)]] void reportAt(const char *name, uint64_t line, const char *format, ...) {
    fprintf(stderr, "matcalc: %s:%" PRIu64 ": ", name, line);
    va_list args;
    va_start(args, format);
    vfprintf(stderr, format, args);
    va_end(args);
    fputc('\n', stderr);
}

// Walks the text a line at a time; a line ends at a line feed or at the end.
struct LineCursor {
    const char *next;
    const char *end;
    uint64_t number = 0; // of the line last taken, counted from 1

    bool take(const char *&begin, const char *&stop) {
        if (next >= end) return false;
        begin = next;
        const char *feed = static_cast<const char *>(memchr(next, '\n', size_t(end - next)));
        stop = feed ? feed : end;
        next = feed ? feed + 1 : end;
        ++number;
        return true;
    }
};

struct LineValues {
    uint64_t count = 0;
    bool outOfRange = false;
};

// Reads the values of one line, storing the first `capacity` of them in `out`
// when Store is set, and counts them all.
template <bool Store>
LineValues readValues(const char *p, const char *end, double *out, uint64_t capacity) {
    LineValues line;
    // Tokens of white space count as values (zeros) only once a real value
    // follows them; at the end of the line they are the line's ending.
    uint64_t blanks = 0;
    for (;;) {
        while (p < end && *p == ' ') ++p;
        if (p == end) break;
        const char *token = p;
        while (p < end && *p != ' ') ++p;
        if (allSpace(token, p)) {
            ++blanks;
            continue;
        }
        for (; blanks > 0; --blanks, ++line.count)
            if (Store && line.count < capacity) out[line.count] = 0.0;
        int32_t value;
        if (!readInt32(token, p, &value)) {
            line.outOfRange = true;
            return line;
        }
        if (Store && line.count < capacity) out[line.count] = double(value);
        ++line.count;
    }
    return line;
}

// Reads the rows after the header, then checks that only blank lines follow.
// With Store unset it only checks, so that a file can be judged before the
// memory its header asks for is taken.
template <bool Store>
bool readRows(const char *name, LineCursor &lines, uint32_t rows, uint32_t cols, double **values) {
    const char *begin, *end;
    for (uint32_t row = 0; row < rows; ++row) {
        if (!lines.take(begin, end)) {
            if (cols == 0) return true; // rows without values may be left out
            reportAt(name, lines.number + 1, "expected %" PRIu32 " rows, found %" PRIu32, rows, row);
            return false;
        }
        LineValues line = readValues<Store>(begin, end, Store ? values[row] : nullptr, cols);
        if (line.outOfRange) {
            reportAt(name, lines.number, "value out of range");
            return false;
        }
        if (line.count != cols) {
            reportAt(name, lines.number, "expected %" PRIu32 " values, found %" PRIu64, cols, line.count);
            return false;
        }
    }
    while (lines.take(begin, end)) {
        if (!allSpace(begin, end)) {
            reportAt(name, lines.number, "data after the last row");
            return false;
        }
    }
    return true;
}

// Reads all of fd into a heap block. Returns false, with errno set, when a
// read fails.
bool readAll(int fd, char *&data, size_t &size) {
    struct stat info;
    size_t capacity = 1 << 16;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        capacity = size_t(info.st_size) + 1;
    data = static_cast<char *>(malloc(capacity));
    if (!data) dieOutOfMemory();
    size = 0;
    for (;;) {
        if (size == capacity) {
            capacity *= 2;
            char *grown = static_cast<char *>(realloc(data, capacity));
            if (!grown) dieOutOfMemory();
            data = grown;
        }
        ssize_t n = read(fd, data + size, capacity - size);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size += size_t(n);
    }
}

} // namespace

Matrix *parseMatrix(const char *name, const char *text, size_t size) {
    LineCursor lines{text, text + size};
    const char *begin = text, *end = text;
    lines.take(begin, end);
    double counts[2];
    LineValues header = readValues<true>(begin, end, counts, 2);
    if (header.outOfRange) {
        reportAt(name, 1, "value out of range");
        return nullptr;
    }
    if (header.count != 2) {
        reportAt(name, 1, "expected 2 values, found %" PRIu64, header.count);
        return nullptr;
    }
    if (counts[0] < 0 || counts[1] < 0) {
        reportAt(name, 1, counts[0] < 0 ? "negative row count" : "negative column count");
        return nullptr;
    }
    uint32_t rows = uint32_t(counts[0]);
    uint32_t cols = uint32_t(counts[1]);

    // Each value takes at least one byte and one separator, so a file shorter
    // than that can't be whole: find its fault without the allocation.
    uint64_t rest = uint64_t(lines.end - lines.next);
    if (cols > 0 && rest + 1 < 2 * uint64_t(rows) * cols) {
        LineCursor check = lines;
        if (!readRows<false>(name, check, rows, cols, nullptr)) return nullptr;
    }
    Matrix *m = matrix_alloc(rows, cols);
    return readRows<true>(name, lines, rows, cols, m->values) ? m : nullptr;
}

Matrix *readFile(const char *path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "file not found: %s\n", path);
        return nullptr;
    }
    char *text;
    size_t size;
    bool read = readAll(fd, text, size);
    int error = errno;
    close(fd);
    if (!read) {
        fprintf(stderr, "matcalc: %s: %s\n", path, strerror(error));
        free(text);
        return nullptr;
    }
    Matrix *m = parseMatrix(path, text, size);
    free(text);
    return m;
}
