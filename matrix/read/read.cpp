// The matrix file reader. The text is parsed straight from large buffers;
// a large file is parsed by several threads, each taking a range of whole
// lines. Every range keeps its first fault and the earliest fault of the file
// is the one reported, so the message is the one a single pass would give.
#include "read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "failure.h"
#include "line_reader.h"
#include "memory_budget.h"
#include "memory_blocks.h"
#include "plain_line.h"
#include "progress.h"
#include "read_fault.h"
#include "read_test_hooks.h"
#include "text_rules.h"
#include "text_source.h"
#include "workers.h"

std::atomic<void (*)(uint64_t, uint64_t)> rowsReadHook{nullptr};

namespace {

// What one range of the body held: its first fault, and its lines.
struct RangeResult {
    Fault fault;
    uint64_t lines = 0;
};

// Reads the lines of one range of the body (everything after the header),
// the first of them being body line `first` (counted from 0), and checks
// them against the shape. With Store set, each row goes into its row of
// `values`, or, with `combine` given, into `scratch` (room for `cols`
// values), which combine then applies to its row of `values`.
template <bool Store>
RangeResult readBody(RangeReader &range, uint64_t first, uint32_t rows, uint32_t cols, double *const *values,
                     RowOperation combine = nullptr, double *scratch = nullptr) {
    RangeResult result;
    uint64_t index = first, plainRows = 0;
    const char *block, *blockEnd;
    while (range.nextBlock(block, blockEnd)) {
        for (const char *p = block; p < blockEnd; ++index) {
            const char *next;
            if (index < rows) {
                // Where the file's row is read to: its row of the matrix, or the
                // scratch row that combine then applies to it.
                double *fileRow = Store ? (combine ? scratch : values[index]) : nullptr;
                if (Store) {
                    if (const char *after = readPlainRow(p, blockEnd, fileRow, cols)) {
                        if (combine) combine(values[index], scratch, cols);
                        ++plainRows;
                        p = after;
                        continue;
                    }
                }
                LineValues line;
                next = readLine<Store>(p, blockEnd, fileRow, cols, line);
                if (line.outOfRange || line.count != cols) {
                    result.fault.kind = line.outOfRange ? Fault::outOfRange : Fault::valueCount;
                    result.fault.line = index + 2;
                    result.fault.expected = cols;
                    result.fault.found = line.count;
                    return result;
                }
                if (combine) combine(values[index], scratch, cols);
            } else {
                next = nextLineStart(p, blockEnd);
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
    if (range.error) result.fault = readFault(range.error);
    if (auto hook = rowsReadHook.load(std::memory_order_relaxed); hook && Store) {
        const uint64_t rowsHere = index < rows ? index - first : first < rows ? rows - first : 0;
        hook(plainRows, rowsHere - plainRows);
    }
    return result;
}

// Counts the lines of one range; a read that fails ends the count.
uint64_t countLines(RangeReader &range) {
    uint64_t lines = 0;
    const char *block, *end;
    while (range.nextBlock(block, end)) {
        for (const char *p = block; p < end; ++lines) p = nextLineStart(p, end);
    }
    return lines;
}

constexpr size_t maxParts = mostWorkers;

// The ranges of whole lines a body is read in, and the buffers they read a
// file through.
struct Ranges {
    size_t parts = 0;
    uint64_t cuts[maxParts + 1]; // range i is [cuts[i], cuts[i + 1])
    // The ranges of a file read through buffers that are taken here, all in
    // one block, and serve both passes. Were each worker to allocate and
    // release a buffer of its own, the workers would take turns at the
    // process's memory map; in one block they only fault its pages in, side
    // by side. The block is of huge pages, so the first pass faults it in a
    // 2 MiB page at a time rather than 4 KiB at a time, and no memory is lost
    // to that, since the pass fills every buffer whole. Null where each range
    // takes a buffer of its own.
    char *buffers = nullptr;
    size_t bufferAt[maxParts + 1] = {0};

    char *bufferOf(size_t i) const { return buffers ? buffers + bufferAt[i] : nullptr; }
    size_t sizeOf(size_t i) const { return bufferAt[i + 1] - bufferAt[i]; }
};

// The body [start, size) cut into up to `workers` ranges that start at
// lines: no more than the memory left has room for, where the source is a
// file, with a buffer and `bytesPerRange` more for each (a file of one range
// asks nothing). False, with `error` set, where the source can't be read.
bool cutIntoRanges(const TextSource &source, uint64_t start, unsigned workers, uint64_t bytesPerRange, Ranges &ranges,
                   int &error) {
    size_t wanted = std::clamp<size_t>(workers, 1, maxParts);
    if (!source.memory && wanted > 1)
        wanted = size_t(std::clamp<uint64_t>(memoryRoom(wanted * (rangeBufferSize + bytesPerRange)) /
                                                 (rangeBufferSize + bytesPerRange),
                                             1, wanted));
    size_t parts = 0;
    ranges.cuts[0] = start;
    for (size_t i = 1; i < wanted; ++i) {
        uint64_t cut = lineStartFrom(source, start + (source.size - start) / wanted * i, error);
        if (cut > ranges.cuts[parts] && cut < source.size) ranges.cuts[++parts] = cut;
    }
    ranges.cuts[++parts] = source.size;
    ranges.parts = parts;
    return error == 0;
}

// The ranges' buffers in one block, where the source is a file of several.
// Without memory for the block (another run may have taken the room since
// the ranges were cut), the body is read as one range, whose buffer is its
// own.
void takeBuffers(const TextSource &source, Ranges &ranges) {
    for (size_t i = 0; i < ranges.parts; ++i)
        ranges.bufferAt[i + 1] = ranges.bufferAt[i] + firstBufferSizeFor(ranges.cuts[i], ranges.cuts[i + 1]);
    if (source.memory || ranges.parts == 1) return;
    ranges.buffers = static_cast<char *>(allocateBlock(ranges.bufferAt[ranges.parts]));
    if (!ranges.buffers) {
        ranges.parts = 1;
        ranges.cuts[1] = source.size;
        ranges.bufferAt[1] = firstBufferSizeFor(ranges.cuts[0], ranges.cuts[1]);
    }
}

// The first pass, where there are several ranges: each range's lines
// counted, so that firstLine[i] is the body line range i starts at. Returns
// the first range's read error, or 0.
int countLinesOfRanges(const TextSource &source, const Ranges &ranges, uint64_t *firstLine) {
    firstLine[0] = 0;
    if (ranges.parts == 1) return 0;
    uint64_t counts[maxParts];
    int errors[maxParts];
    forEachInParallel("reader: lines counted", ranges.parts, unsigned(ranges.parts), [&](size_t i) {
        RangeReader range(source, ranges.cuts[i], ranges.cuts[i + 1], ranges.bufferOf(i), ranges.sizeOf(i));
        counts[i] = countLines(range);
        errors[i] = range.error;
    });
    for (size_t i = 0; i < ranges.parts; ++i) {
        if (errors[i]) return errors[i];
        if (i + 1 < ranges.parts) firstLine[i + 1] = firstLine[i] + counts[i];
    }
    return 0;
}

// Reads the body [start, size) of the source in up to `workers` ranges of
// whole lines, on as many threads, and returns the earliest fault. Sets
// `lines` to the number of body lines. With `combine` given each row is
// combined into its row of `values` instead of stored there, each range
// reading its rows into a row of its own; without memory for those rows
// nothing is read and `stored` is false. With null `values` the body is read
// for its faults alone.
Fault readBodyInParallel(const TextSource &source, uint64_t start, uint32_t rows, uint32_t cols,
                         double *const *values, RowOperation combine, unsigned workers, uint64_t &lines,
                         bool &stored) {
    Ranges ranges;
    int error = 0;
    const uint64_t scratchRowBytes = combine ? uint64_t(cols) * sizeof(double) : 0;
    if (!cutIntoRanges(source, start, workers, scratchRowBytes, ranges, error)) return readFault(error);
    size_t rowBytes = 0;
    double *scratchRows = nullptr;
    if (combine && (__builtin_mul_overflow(ranges.parts * sizeof(double), size_t(cols), &rowBytes) ||
                    !(scratchRows = static_cast<double *>(allocateBuffer(rowBytes))))) {
        stored = false;
        return Fault{};
    }
    takeBuffers(source, ranges);
    auto releaseAll = [&] {
        releaseBlock(ranges.buffers, ranges.bufferAt[ranges.parts]);
        releaseBlock(scratchRows, rowBytes);
    };
    uint64_t firstLine[maxParts];
    if (int countError = countLinesOfRanges(source, ranges, firstLine)) {
        releaseAll();
        return readFault(countError);
    }
    RangeResult results[maxParts];
    forEachInParallel("reader: values read", ranges.parts, unsigned(ranges.parts), [&](size_t i) {
        RangeReader range(source, ranges.cuts[i], ranges.cuts[i + 1], ranges.bufferOf(i), ranges.sizeOf(i));
        double *scratch = scratchRows ? scratchRows + i * cols : nullptr;
        results[i] = values ? readBody<true>(range, firstLine[i], rows, cols, values, combine, scratch)
                            : readBody<false>(range, firstLine[i], rows, cols, nullptr);
    });
    releaseAll();
    lines = 0;
    for (size_t i = 0; i < ranges.parts; ++i) {
        if (results[i].fault.kind != Fault::none) return results[i].fault;
        lines += results[i].lines;
    }
    return Fault{};
}

// The first line of the source, for the header: its text and where the body
// starts. A file's header line is read into a new block, `buffer`, of
// bodyStart + 1 bytes (released with releaseBlock).
bool takeHeaderLine(const TextSource &source, char *&buffer, const char *&begin, const char *&end,
                    uint64_t &bodyStart, int &error) {
    bodyStart = lineStartFrom(source, 1, error);
    if (error) return false;
    if (source.memory) {
        begin = source.memory;
        end = source.memory + bodyStart;
        return true;
    }
    size_t filled = 0;
    if (!readPrefix(source.fd, bodyStart, buffer, filled)) {
        error = errno;
        return false;
    }
    begin = buffer;
    end = buffer + filled;
    return true;
}

// Below about a MiB of text per worker a thread costs more than it saves.
unsigned workersForText(uint64_t bytes) { return workersFor({.units = bytes, .perWorker = uint64_t(1) << 20}); }

// Reads the matrix of the source into a new matrix or, with `into` given,
// combines its rows into into's by `combine` and returns `into`: then a
// source of another shape is read for its faults alone and gives null,
// without a message, as matrix_add says nothing of shapes.
Matrix *readMatrix(const char *name, const TextSource &source, unsigned workers, Matrix *into,
                   RowOperation combine) {
    if (workers == 0) workers = workersForText(source.size);
    if (!into) combine = nullptr; // a new matrix holds nothing to combine with
    char *headerBuffer = nullptr;
    const char *headerBegin = nullptr, *headerEnd = nullptr;
    uint64_t bodyStart = 0;
    int error = 0;
    bool haveHeader = takeHeaderLine(source, headerBuffer, headerBegin, headerEnd, bodyStart, error);
    double counts[2];
    LineValues header;
    if (haveHeader) readLine<true>(headerBegin, headerEnd, counts, 2, header);
    releaseBlock(headerBuffer, size_t(bodyStart) + 1);

    Fault fault;
    fault.line = 1;
    if (!haveHeader) fault = readFault(error);
    else if (header.outOfRange) fault.kind = Fault::outOfRange;
    else if (header.count != 2) fault.kind = Fault::headerCount, fault.expected = 2, fault.found = header.count;
    else if (counts[0] < 0) fault.kind = Fault::negativeRows;
    else if (counts[1] < 0) fault.kind = Fault::negativeCols;
    if (fault.kind != Fault::none) {
        reportFault(name, fault);
        return nullptr;
    }
    const uint32_t rows = uint32_t(counts[0]);
    const uint32_t cols = uint32_t(counts[1]);

    // Each value takes at least one byte and one separator, so a body shorter
    // than that can't be whole. Some bodies are read without storing their
    // values: one too short to be whole, one whose shape memory can't hold,
    // one combined into `into` whose scratch rows memory can't hold, and one
    // whose shape doesn't fit `into`. A file that breaks the format gets its
    // message either way.
    const uint64_t bodySize = source.size - bodyStart;
    const bool mayBeWhole = cols == 0 || bodySize + 1 >= 2 * uint64_t(rows) * cols;
    const bool fits = !into || matrix_fits_elementwise(into, rows, cols);
    Matrix *m = !mayBeWhole || !fits ? nullptr : into ? into : matrix_try_alloc(rows, cols);
    // Rows without values leave nothing to combine.
    if (cols == 0) combine = nullptr;
    uint64_t lines = 0;
    bool stored = m != nullptr;
    if (m) fault = readBodyInParallel(source, bodyStart, rows, cols, m->values, combine, workers, lines, stored);
    if (!stored) { // read for the faults alone; without scratch rows m was `into`, left as it was
        m = nullptr;
        bool unused = false;
        fault = readBodyInParallel(source, bodyStart, rows, cols, nullptr, nullptr, workers, lines, unused);
    }
    if (fault.kind == Fault::none && cols > 0 && lines < rows) {
        fault.kind = Fault::missingRows;
        fault.line = lines + 2;
        fault.expected = rows;
        fault.found = lines;
    }
    if (fault.kind != Fault::none) {
        reportFault(name, fault);
        if (m && m != into) matrix_release(m);
        return nullptr;
    }
    if (!fits) return nullptr;
    if (!m) dieOutOfMemory();
    return m;
}

Matrix *parseMatrixInto(const char *name, const char *text, size_t size, unsigned workers, Matrix *into,
                        RowOperation combine) {
    TextSource source;
    source.memory = text;
    source.size = size;
    return readMatrix(name, source, workers, into, combine);
}

} // namespace

Matrix *parseMatrix(const char *name, const char *text, size_t size, unsigned workers) {
    return parseMatrixInto(name, text, size, workers, nullptr, nullptr);
}

Matrix *readFile(const char *path) { return readFileInto(path, nullptr, nullptr, 0); }

Matrix *readFileAddedTo(const char *path, Matrix *a) { return readFileInto(path, a, addRowTo, 0); }

Matrix *readFileInto(const char *path, Matrix *into, RowOperation combine, unsigned workers) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        progressErase();
        fprintf(stderr, "file not found: %s\n", path);
        return nullptr;
    }
    struct stat info;
    const bool regular = fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
    progressPhase(ProgressPhase::reading, regular ? uint64_t(info.st_size) : 0, path);
    if (regular && holdsExactly(fd, uint64_t(info.st_size))) {
        TextSource source;
        source.fd = fd;
        source.size = uint64_t(info.st_size);
        Matrix *m = readMatrix(path, source, workers, into, combine);
        close(fd);
        return m;
    }
    char *text;
    size_t size, capacity;
    bool read = readToEnd(fd, text, size, capacity);
    int error = errno;
    close(fd);
    if (!read) {
        reportReadError(path, error);
        releaseBlock(text, capacity);
        return nullptr;
    }
    Matrix *m = parseMatrixInto(path, text, size, workers, into, combine);
    releaseBlock(text, capacity);
    return m;
}
