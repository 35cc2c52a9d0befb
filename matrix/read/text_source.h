// Where the text of a matrix file comes from, read a range of lines at a time.
//
// A regular file is read with pread(2): several threads read and parse
// their own ranges of it at once, through small buffers that they reuse, so
// the file is never held in memory whole. Any other file (a pipe, a device)
// is first read into memory, and its ranges are taken from there.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct TextSource {
    const char *memory = nullptr; // the whole text, when it is in memory
    int fd = -1;                  // otherwise the file to pread
    uint64_t size = 0;            // bytes of text
};

// pread that retries when interrupted, asked at most largestTransfer bytes
// (platform/system.h): the bytes read, 0 at the end, or -1 with errno set.
ssize_t readAt(int fd, char *into, size_t size, uint64_t offset);

// Whether a regular file of `size` bytes (by fstat) holds exactly that, as
// reading it in ranges needs. Files of /proc and other pseudo-filesystems say
// 0 (or a page) and hold text past it: they are read like a pipe, to their end.
bool holdsExactly(int fd, uint64_t size);

// Reads fd from where it stands to its end into a block of `capacity` bytes
// (released with releaseBlock, memory_blocks.h), which holds `size` bytes of
// text. Returns false, with errno set, when a read fails.
bool readToEnd(int fd, char *&data, size_t &size, size_t &capacity);

// Reads [0, size) of the file into a new block of size + 1 bytes (released
// with releaseBlock), shorter where the file ends first. Returns false, with
// errno set, when a read fails.
bool readPrefix(int fd, uint64_t size, char *&data, size_t &filled);

// The offset of the first line that starts at or after `offset`, or
// source.size when there is none. Sets `error` when a read fails.
uint64_t lineStartFrom(const TextSource &source, uint64_t offset, int &error);

// A range's buffer holds this much at first (or the whole range, when that
// is less); a line longer than it makes it grow.
constexpr size_t rangeBufferSize = size_t(1) << 20;
size_t firstBufferSizeFor(uint64_t start, uint64_t stop);

// Hands out the range [next, stop) of a source as blocks of whole lines.
// The range is expected to start at a line start; its last line may end
// without a line feed at `stop`.
struct RangeReader {
    RangeReader(const TextSource &source, uint64_t start, uint64_t stop)
        : source(source), next(start), stop(stop) {}
    // The same reading into `lent`, `lentSize` bytes that the caller owns and
    // may lend again once this reader is gone: ranges read one after another
    // then share memory already in use. Null lends nothing.
    RangeReader(const TextSource &source, uint64_t start, uint64_t stop, char *lent, size_t lentSize)
        : source(source), next(start), stop(stop), buffer(lent), capacity(lent ? lentSize : 0),
          ownsBuffer(!lent) {}
    ~RangeReader();
    RangeReader(const RangeReader &) = delete;
    RangeReader &operator=(const RangeReader &) = delete;

    // Sets [begin, end) to the next block of whole lines and returns true, or
    // returns false at the end of the range or when a read fails (`error`
    // then holds errno). A block stays valid until the next call.
    bool nextBlock(const char *&begin, const char *&end);

    TextSource source;
    uint64_t next, stop;
    int error = 0;

  private:
    char *buffer = nullptr;
    size_t capacity = 0, filled = 0, handedOut = 0;
    bool ownsBuffer = true;
};
