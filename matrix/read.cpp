// The matrix file reader: the whole file is read into memory with read(2),
// then parsed straight from the buffer. Large files are parsed by several
// threads, each taking a range of whole lines; every range keeps its first
// fault, and the earliest fault of the file is the one reported, so the
// message is the one a single pass would give.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "matrix_io.h"
#include "memory.h"
#include "number_text.h"
#include "parallel.h"

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool allSpace(const char *begin, const char *end) {
    for (const char *p = begin; p < end; ++p)
        if (!isSpace(*p)) return false;
    return true;
}

// What is wrong with a file, and on which line (counted from 1).
struct Fault {
    enum Kind { none, outOfRange, valueCount, headerCount, negativeRows, negativeCols, missingRows, extraData };
    Kind kind = none;
    uint64_t line = UINT64_MAX;
    uint64_t expected = 0, found = 0;
};

void report(const char *name, const Fault &fault) {
    fprintf(stderr, "matcalc: %s:%" PRIu64 ": ", name, fault.line);
    switch (fault.kind) {
    case Fault::outOfRange: fputs("value out of range", stderr); break;
    case Fault::valueCount:
    case Fault::headerCount:
        fprintf(stderr, "expected %" PRIu64 " values, found %" PRIu64, fault.expected, fault.found);
        break;
    case Fault::negativeRows: fputs("negative row count", stderr); break;
    case Fault::negativeCols: fputs("negative column count", stderr); break;
    case Fault::missingRows:
        fprintf(stderr, "expected %" PRIu64 " rows, found %" PRIu64, fault.expected, fault.found);
        break;
    case Fault::extraData: fputs("data after the last row", stderr); break;
    case Fault::none: break;
    }
    fputc('\n', stderr);
}

struct LineValues {
    uint64_t count = 0;
    bool outOfRange = false;
};

// Reads the values of the line at p, storing the first `capacity` of them in
// `out` when Store is set and counting them all, and returns the start of the
// next line. Tokens are split at spaces; white-space tokens count as values
// (zeros) only once a real value follows them on the line.
template <bool Store>
const char *readLine(const char *p, const char *end, double *out, uint64_t capacity, LineValues &line) {
    uint64_t blanks = 0;
    for (;;) {
        while (p < end && *p == ' ') ++p;
        if (p == end) return p;
        if (*p == '\n') return p + 1;
        const char *token = p;

        // The common token: an optional minus and up to nine digits.
        bool negative = *p == '-';
        const char *digits = p + negative;
        const char *q = digits;
        uint32_t magnitude = 0;
        while (q < end && q - digits < 9 && unsigned(*q - '0') < 10) magnitude = magnitude * 10 + unsigned(*q++ - '0');
        if (q > digits && (q == end || *q == ' ' || *q == '\n') && blanks == 0) {
            if (Store && line.count < capacity) out[line.count] = negative ? -double(magnitude) : double(magnitude);
            ++line.count;
            p = q;
            continue;
        }

        // Anything else is read as atoi reads it.
        while (p < end && *p != ' ' && *p != '\n') ++p;
        if (allSpace(token, p)) {
            ++blanks;
            continue;
        }
        for (; blanks > 0; --blanks, ++line.count)
            if (Store && line.count < capacity) out[line.count] = 0.0;
        int32_t value;
        if (!readInt32(token, p, &value)) line.outOfRange = true;
        if (Store && line.count < capacity) out[line.count] = double(value);
        ++line.count;
        if (line.outOfRange) {
            const char *feed = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
            return feed ? feed + 1 : end;
        }
    }
}

// The lines of the body (everything after the header) from begin to end,
// the first of them being body line `first` (counted from 0), checked against
// the shape and, with Store set, read into `values`. Returns the first fault.
template <bool Store>
Fault readBody(const char *begin, const char *end, uint64_t first, uint32_t rows, uint32_t cols,
               double *const *values) {
    Fault fault;
    uint64_t index = first;
    for (const char *p = begin; p < end; ++index) {
        const char *next;
        if (index < rows) {
            LineValues line;
            next = readLine<Store>(p, end, Store ? values[index] : nullptr, cols, line);
            if (line.outOfRange || line.count != cols) {
                fault.kind = line.outOfRange ? Fault::outOfRange : Fault::valueCount;
                fault.line = index + 2;
                fault.expected = cols;
                fault.found = line.count;
                return fault;
            }
        } else {
            const char *feed = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
            next = feed ? feed + 1 : end;
            if (!allSpace(p, next)) {
                fault.kind = Fault::extraData;
                fault.line = index + 2;
                return fault;
            }
        }
        p = next;
    }
    return fault;
}

uint64_t countLines(const char *begin, const char *end) {
    uint64_t lines = 0;
    for (const char *p = begin; p < end; ++lines) {
        const char *feed = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
        p = feed ? feed + 1 : end;
    }
    return lines;
}

// Cuts [begin, end) into at most `parts` ranges of whole lines.
size_t splitAtLines(const char *begin, const char *end, size_t parts, const char **cuts) {
    size_t count = 0;
    cuts[0] = begin;
    size_t share = size_t(end - begin) / parts;
    for (size_t i = 1; i < parts; ++i) {
        const char *target = std::max(cuts[count], begin + i * share);
        if (target >= end) break;
        const char *feed = static_cast<const char *>(memchr(target, '\n', size_t(end - target)));
        if (!feed || feed + 1 >= end) break;
        if (feed + 1 > cuts[count]) cuts[++count] = feed + 1;
    }
    cuts[++count] = end;
    return count;
}

// Reads the body with up to `threads` threads, each over a range of lines.
Fault readBodyInParallel(const char *begin, const char *end, uint32_t rows, uint32_t cols,
                         double *const *values, size_t threads) {
    constexpr size_t maxParts = 64;
    const char *cuts[maxParts + 1];
    size_t parts = splitAtLines(begin, end, std::clamp<size_t>(threads, 1, maxParts), cuts);
    uint64_t lines[maxParts];
    Fault faults[maxParts];
    if (parts == 1) {
        lines[0] = 0;
        faults[0] = readBody<true>(begin, end, 0, rows, cols, values);
    } else {
        runInParallel(parts, [&](size_t i) { lines[i] = countLines(cuts[i], cuts[i + 1]); });
        uint64_t first = 0;
        for (size_t i = 0; i < parts; ++i) {
            uint64_t count = lines[i];
            lines[i] = first;
            first += count;
        }
        runInParallel(parts, [&](size_t i) { faults[i] = readBody<true>(cuts[i], cuts[i + 1], lines[i], rows, cols, values); });
    }
    for (size_t i = 0; i < parts; ++i)
        if (faults[i].kind != Fault::none) return faults[i];
    return Fault{};
}

// Reads all of fd into a heap block. Returns false, with errno set, when a
// read fails.
bool readAll(int fd, char *&data, size_t &size) {
    struct stat info;
    size_t capacity = 1 << 16;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0)
        capacity = size_t(info.st_size) + 1;
    data = static_cast<char *>(allocateBlock(capacity));
    if (!data) dieOutOfMemory();
    size = 0;
    for (;;) {
        if (size == capacity) {
            char *grown = static_cast<char *>(allocateBlock(capacity * 2));
            if (!grown) dieOutOfMemory();
            memcpy(grown, data, size);
            free(data);
            data = grown;
            capacity *= 2;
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
    const char *end = text + size;
    double counts[2];
    LineValues header;
    const char *body = readLine<true>(text, end, counts, 2, header);
    Fault fault;
    fault.line = 1;
    if (header.outOfRange) fault.kind = Fault::outOfRange;
    else if (header.count != 2) fault.kind = Fault::headerCount, fault.expected = 2, fault.found = header.count;
    else if (counts[0] < 0) fault.kind = Fault::negativeRows;
    else if (counts[1] < 0) fault.kind = Fault::negativeCols;
    if (fault.kind != Fault::none) {
        report(name, fault);
        return nullptr;
    }
    uint32_t rows = uint32_t(counts[0]);
    uint32_t cols = uint32_t(counts[1]);

    // Each value takes at least one byte and one separator, so a body shorter
    // than that can't be whole: find its fault without the allocation.
    uint64_t bodySize = uint64_t(end - body);
    Matrix *m = nullptr;
    if (cols > 0 && bodySize + 1 < 2 * uint64_t(rows) * cols) {
        fault = readBody<false>(body, end, 0, rows, cols, nullptr);
    } else {
        m = matrix_alloc(rows, cols);
        const size_t bytesPerThread = size_t(1) << 20;
        size_t threads = std::min<size_t>(usableCpus(), bodySize / bytesPerThread + 1);
        fault = readBodyInParallel(body, end, rows, cols, m->values, threads);
    }
    if (fault.kind == Fault::none && cols > 0) {
        uint64_t lines = countLines(body, end);
        if (lines < rows) {
            fault.kind = Fault::missingRows;
            fault.line = lines + 2;
            fault.expected = rows;
            fault.found = lines;
        }
    }
    if (fault.kind != Fault::none) {
        report(name, fault);
        return nullptr;
    }
    return m;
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
