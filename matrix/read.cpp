// The matrix file reader. The text is parsed straight from large buffers;
// a large file is parsed by several threads, each taking a range of whole
// lines. Every range keeps its first fault and the earliest fault of the file
// is the one reported, so the message is the one a single pass would give.
#include <fcntl.h>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "byte_order.h"
#include "cpu_count.h"
#include "failure.h"
#include "matrix_io.h"
#include "memory_blocks.h"
#include "number_text.h"
#include "text_source.h"
#include "workers.h"

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

bool allSpace(const char *begin, const char *end) {
    for (const char *p = begin; p < end; ++p)
        if (!isSpace(*p)) return false;
    return true;
}

// What is wrong with a file, and on which line (counted from 1).
struct Fault {
    enum Kind { none, outOfRange, valueCount, headerCount, negativeRows, negativeCols, missingRows, extraData, readError };
    Kind kind = none;
    uint64_t line = UINT64_MAX;
    uint64_t expected = 0, found = 0;
};

void report(const char *name, const Fault &fault) {
    if (fault.kind == Fault::readError) {
        fprintf(stderr, "matcalc: %s: %s\n", name, strerror(int(fault.found)));
        return;
    }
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
    case Fault::readError:
    case Fault::none: break;
    }
    fputc('\n', stderr);
}

struct LineValues {
    uint64_t count = 0;
    bool outOfRange = false;
};

// A plain number token at `token`: an optional minus, then digits read eight
// bytes at a time without a branch. Sets `length` to the number of digits
// (8 when all eight bytes are digits) and, when it is 1 to 7, `value` to the
// signed number. Needs 9 readable bytes at `token`.
struct PlainNumber {
    const char *digits;
    int length;
    double value;
};

inline PlainNumber readPlainNumber(const char *token) {
    const bool negative = *token == '-';
    PlainNumber number{token + negative, 0, 0.0};
    const uint64_t chunk = loadLittleEndian64(number.digits);
    const uint64_t high = 0xF0F0F0F0F0F0F0F0ull, threes = 0x3030303030303030ull;
    const uint64_t notDigit = ((chunk & high) ^ threes) | (((chunk + 0x0606060606060606ull) & high) ^ threes);
    number.length = notDigit ? __builtin_ctzll(notDigit) / 8 : 8;
    if (number.length < 1 || number.length > 7) return number;
    uint64_t x = (chunk - threes) << (8 * (8 - number.length)); // leading zeros in front
    x = (x * 10 + (x >> 8)) & 0x00FF00FF00FF00FFull;
    x = (x * 100 + (x >> 16)) & 0x0000FFFF0000FFFFull;
    x = (x * 10000 + (x >> 32)) & 0xFFFFFFFFull;
    const int64_t sign = -int64_t(negative); // 0 or -1: negates without a branch
    number.value = double((int64_t(x) ^ sign) - sign);
    return number;
}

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

        // The common token: an optional minus and one to seven digits, then a
        // space or the line's end. Away from the end of the block its digits
        // are found and read eight bytes at a time, without a branch.
        if (end - p >= 9 && blanks == 0) {
            const PlainNumber number = readPlainNumber(p);
            const char after = number.digits[number.length < 8 ? number.length : 7];
            if (number.length >= 1 && number.length <= 7 && (after == ' ' || after == '\n')) {
                if (Store && line.count < capacity) out[line.count] = number.value;
                ++line.count;
                p = number.digits + number.length;
                continue;
            }
        }

        // Anything else is read as atoi reads it.
        while (p < end && *p != ' ' && *p != '\n') ++p;
        if (allSpace(token, p)) {
            ++blanks;
            continue;
        }
        for (; blanks > 0; --blanks, ++line.count)
            if (Store && line.count < capacity) out[line.count] = 0.0;
        int32_t value = 0;
        if (!readInt32(token, p, &value)) line.outOfRange = true;
        if (Store && line.count < capacity) out[line.count] = double(value);
        ++line.count;
        if (line.outOfRange) {
            const char *feed = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
            return feed ? feed + 1 : end;
        }
    }
}

#if defined(__SSE2__)
// Reads a line of plain values (an optional minus and one to seven digits,
// separated by spaces) into out[0..count). [p, lineEnd) is the line without
// its line feed, and 16 bytes past lineEnd must be readable. Returns false
// when the line holds anything else, or other than `count` values: the
// general reader then reads it again and says what is wrong.
//
// A mask of the separators gives every token's start, and each token is read
// on its own, so one token's reading never waits on another's.
bool readPlainLine(const char *p, const char *lineEnd, double *out, uint64_t count) {
    const __m128i space = _mm_set1_epi8(' ');
    uint64_t found = 0;
    uint64_t separatorBefore = 1; // the line's start counts as one
    // Reads the tokens that start where `starts` has a bit (one per byte from base).
    auto readTokens = [&](const char *base, uint64_t starts) {
        for (; starts; starts &= starts - 1) {
            const PlainNumber number = readPlainNumber(base + __builtin_ctzll(starts));
            const char *after = number.digits + number.length;
            if (number.length < 1 || number.length > 7 || (after < lineEnd && *after != ' ')) return false;
            if (found < count) out[found] = number.value;
            ++found;
        }
        return true;
    };
    auto separatorsAt = [&](const char *at) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(at));
        return uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, space))));
    };
    const char *base = p;
    // 64 bytes at a time while the line lasts: the loop over a mask's tokens
    // ends in a branch that can't be foreseen, and a wide mask pays it less often.
    for (; lineEnd - base >= 64; base += 64) {
        uint64_t separators = separatorsAt(base) | separatorsAt(base + 16) << 16 | separatorsAt(base + 32) << 32 |
                              separatorsAt(base + 48) << 48;
        uint64_t starts = ~separators & ((separators << 1) | separatorBefore);
        separatorBefore = separators >> 63;
        if (!readTokens(base, starts)) return false;
    }
    for (; base < lineEnd; base += 16) {
        uint64_t separators = separatorsAt(base);
        if (lineEnd - base < 16) separators |= 0xFFFFu << (lineEnd - base); // past the end
        uint64_t starts = ~separators & ((separators << 1) | separatorBefore) & 0xFFFFu;
        separatorBefore = (separators >> 15) & 1;
        if (!readTokens(base, starts)) return false;
    }
    return found == count;
}
#endif

// What one range of the body held: its first fault, and its lines.
struct RangeResult {
    Fault fault;
    uint64_t lines = 0;
};

// Reads the lines of one range of the body (everything after the header),
// the first of them being body line `first` (counted from 0), checks them
// against the shape and, with Store set, reads them into `values`.
template <bool Store>
RangeResult readBody(RangeReader &range, uint64_t first, uint32_t rows, uint32_t cols, double *const *values) {
    RangeResult result;
    uint64_t index = first;
    const char *block, *blockEnd;
    while (range.nextBlock(block, blockEnd)) {
        for (const char *p = block; p < blockEnd; ++index) {
            const char *next;
            if (index < rows) {
#if defined(__SSE2__)
                if (Store) {
                    const char *feed = static_cast<const char *>(memchr(p, '\n', size_t(blockEnd - p)));
                    const char *lineEnd = feed ? feed : blockEnd;
                    if (blockEnd - lineEnd >= 16 && readPlainLine(p, lineEnd, values[index], cols)) {
                        p = feed + 1;
                        continue;
                    }
                }
#endif
                LineValues line;
                next = readLine<Store>(p, blockEnd, Store ? values[index] : nullptr, cols, line);
                if (line.outOfRange || line.count != cols) {
                    result.fault.kind = line.outOfRange ? Fault::outOfRange : Fault::valueCount;
                    result.fault.line = index + 2;
                    result.fault.expected = cols;
                    result.fault.found = line.count;
                    return result;
                }
            } else {
                const char *feed = static_cast<const char *>(memchr(p, '\n', size_t(blockEnd - p)));
                next = feed ? feed + 1 : blockEnd;
                if (!allSpace(p, next)) {
                    result.fault.kind = Fault::extraData;
                    result.fault.line = index + 2;
                    return result;
                }
            }
            p = next;
        }
    }
    result.lines = index - first;
    if (range.error) result.fault = Fault{Fault::readError, 0, 0, uint64_t(range.error)};
    return result;
}

// Counts the lines of one range; a read that fails ends the count.
uint64_t countLines(RangeReader &range) {
    uint64_t lines = 0;
    const char *block, *end;
    while (range.nextBlock(block, end)) {
        for (const char *p = block; p < end; ++lines) {
            const char *feed = static_cast<const char *>(memchr(p, '\n', size_t(end - p)));
            p = feed ? feed + 1 : end;
        }
    }
    return lines;
}

// Reads the body [start, size) of the source in up to `workers` ranges of
// whole lines, on as many threads, and returns the earliest fault. Sets
// `lines` to the number of body lines.
Fault readBodyInParallel(const TextSource &source, uint64_t start, uint32_t rows, uint32_t cols,
                         double *const *values, unsigned workers, uint64_t &lines) {
    constexpr size_t maxParts = 64;
    const size_t wanted = std::clamp<size_t>(workers, 1, maxParts);
    uint64_t cuts[maxParts + 1];
    size_t parts = 0;
    int error = 0;
    cuts[0] = start;
    for (size_t i = 1; i < wanted; ++i) {
        uint64_t cut = lineStartFrom(source, start + (source.size - start) / wanted * i, error);
        if (cut > cuts[parts] && cut < source.size) cuts[++parts] = cut;
    }
    cuts[++parts] = source.size;
    if (error) return Fault{Fault::readError, 0, 0, uint64_t(error)};

    uint64_t firstLine[maxParts] = {0};
    if (parts > 1) {
        uint64_t counts[maxParts];
        int errors[maxParts];
        forEachInParallel(parts, unsigned(parts), [&](size_t i) {
            RangeReader range(source, cuts[i], cuts[i + 1]);
            counts[i] = countLines(range);
            errors[i] = range.error;
        });
        for (size_t i = 0; i < parts; ++i) {
            if (errors[i]) return Fault{Fault::readError, 0, 0, uint64_t(errors[i])};
            if (i + 1 < parts) firstLine[i + 1] = firstLine[i] + counts[i];
        }
    }
    RangeResult results[maxParts];
    forEachInParallel(parts, unsigned(parts), [&](size_t i) {
        RangeReader range(source, cuts[i], cuts[i + 1]);
        results[i] = readBody<true>(range, firstLine[i], rows, cols, values);
    });
    lines = 0;
    for (size_t i = 0; i < parts; ++i) {
        if (results[i].fault.kind != Fault::none) return results[i].fault;
        lines += results[i].lines;
    }
    return Fault{};
}

// The first line of the source, for the header: its text and where the body
// starts. A file's header line is read into `buffer`, which grows to hold it.
bool takeHeaderLine(const TextSource &source, char *&buffer, const char *&begin, const char *&end,
                    uint64_t &bodyStart, int &error) {
    bodyStart = lineStartFrom(source, 1, error);
    if (error) return false;
    if (source.memory) {
        begin = source.memory;
        end = source.memory + bodyStart;
        return true;
    }
    buffer = static_cast<char *>(malloc(bodyStart + 1));
    if (!buffer) dieOutOfMemory();
    size_t filled = 0;
    while (filled < bodyStart) {
        ssize_t n = pread(source.fd, buffer + filled, bodyStart - filled, off_t(filled));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            error = errno;
            return false;
        }
        if (n == 0) break;
        filled += size_t(n);
    }
    begin = buffer;
    end = buffer + filled;
    return true;
}

// Whether a regular file holds what its size says, as the ranges read in
// parallel need. Files of /proc and other pseudo-filesystems say 0 (or a
// page) and hold text past it: they are read like a pipe, to their end.
bool holdsExactly(int fd, uint64_t size) {
    if (size == 0) return false;
    char past;
    for (;;) {
        ssize_t n = pread(fd, &past, 1, off_t(size));
        if (n >= 0) return n == 0;
        if (errno != EINTR) return true; // the ranges' reads will say what is wrong
    }
}

// Reads all of fd into a heap block. Returns false, with errno set, when a
// read fails.
bool readAll(int fd, char *&data, size_t &size) {
    struct stat info;
    size_t capacity = 1 << 16;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        if (uint64_t(info.st_size) >= SIZE_MAX / 2) dieOutOfMemory(); // more than this system can hold
        capacity = size_t(info.st_size) + 1;
    }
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

namespace {

// Below about a MiB of text per worker a thread costs more than it saves.
unsigned workersForText(uint64_t bytes) {
    const uint64_t bytesPerWorker = uint64_t(1) << 20;
    return unsigned(std::min<uint64_t>(usableCpus(), bytes / bytesPerWorker + 1));
}

Matrix *readMatrix(const char *name, const TextSource &source, unsigned workers) {
    char *headerBuffer = nullptr;
    const char *headerBegin = nullptr, *headerEnd = nullptr;
    uint64_t bodyStart = 0;
    int error = 0;
    bool haveHeader = takeHeaderLine(source, headerBuffer, headerBegin, headerEnd, bodyStart, error);
    double counts[2];
    LineValues header;
    if (haveHeader) readLine<true>(headerBegin, headerEnd, counts, 2, header);
    free(headerBuffer);

    Fault fault;
    fault.line = 1;
    if (!haveHeader) fault = Fault{Fault::readError, 0, 0, uint64_t(error)};
    else if (header.outOfRange) fault.kind = Fault::outOfRange;
    else if (header.count != 2) fault.kind = Fault::headerCount, fault.expected = 2, fault.found = header.count;
    else if (counts[0] < 0) fault.kind = Fault::negativeRows;
    else if (counts[1] < 0) fault.kind = Fault::negativeCols;
    if (fault.kind != Fault::none) {
        report(name, fault);
        return nullptr;
    }
    const uint32_t rows = uint32_t(counts[0]);
    const uint32_t cols = uint32_t(counts[1]);

    // Each value takes at least one byte and one separator, so a body shorter
    // than that can't be whole: find its fault without the allocation.
    const uint64_t bodySize = source.size - bodyStart;
    Matrix *m = nullptr;
    uint64_t lines = 0;
    if (cols > 0 && bodySize + 1 < 2 * uint64_t(rows) * cols) {
        RangeReader body(source, bodyStart, source.size);
        RangeResult result = readBody<false>(body, 0, rows, cols, nullptr);
        fault = result.fault;
        lines = result.lines;
    } else if ((m = matrix_try_alloc(rows, cols))) {
        fault = readBodyInParallel(source, bodyStart, rows, cols, m->values, workers, lines);
    } else {
        // No memory for what the header claims: a file that breaks the
        // format still gets its message, found without storing the values.
        RangeReader body(source, bodyStart, source.size);
        RangeResult result = readBody<false>(body, 0, rows, cols, nullptr);
        fault = result.fault;
        lines = result.lines;
    }
    if (fault.kind == Fault::none && cols > 0 && lines < rows) {
        fault.kind = Fault::missingRows;
        fault.line = lines + 2;
        fault.expected = rows;
        fault.found = lines;
    }
    if (!m && fault.kind == Fault::none) dieOutOfMemory();
    if (fault.kind != Fault::none) {
        report(name, fault);
        if (m) matrix_release(m);
        return nullptr;
    }
    return m;
}

} // namespace

Matrix *parseMatrixWith(const char *name, const char *text, size_t size, unsigned workers) {
    TextSource source;
    source.memory = text;
    source.size = size;
    return readMatrix(name, source, workers ? workers : workersForText(size));
}

Matrix *parseMatrix(const char *name, const char *text, size_t size) { return parseMatrixWith(name, text, size, 0); }

Matrix *readFile(const char *path) { return readFileWith(path, 0); }

Matrix *readFileWith(const char *path, unsigned workers) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fprintf(stderr, "file not found: %s\n", path);
        return nullptr;
    }
    struct stat info;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && holdsExactly(fd, uint64_t(info.st_size))) {
        TextSource source;
        source.fd = fd;
        source.size = uint64_t(info.st_size);
        Matrix *m = readMatrix(path, source, workers ? workers : workersForText(source.size));
        close(fd);
        return m;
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
    Matrix *m = parseMatrixWith(path, text, size, workers);
    free(text);
    return m;
}
