#include "text_source.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "failure.h"
#include "memory_blocks.h"
#include "platform/system.h"
#include "progress.h"
#include "text_rules.h"

ssize_t readAt(int fd, char *into, size_t size, uint64_t offset) {
    for (;;) {
        ssize_t n = pread(fd, into, std::min(size, largestTransfer), off_t(offset));
        if (n > 0) progressAdd(uint64_t(n));
        if (n >= 0 || errno != EINTR) return n;
    }
}

bool holdsExactly(int fd, uint64_t size) {
    if (size == 0) return false;
    char past;
    ssize_t n = readAt(fd, &past, 1, size);
    return n <= 0; // a failed read: the ranges' reads will say what is wrong
}

bool readToEnd(int fd, char *&data, size_t &size, size_t &capacity) {
    struct stat info;
    capacity = 1 << 16;
    if (fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        if (uint64_t(info.st_size) >= SIZE_MAX / 2) dieOutOfMemory(); // more than this system can hold
        capacity = size_t(info.st_size) + 1;
    }
    data = static_cast<char *>(allocateBlock(capacity));
    if (!data) dieOutOfMemory();
    size = 0;
    for (;;) {
        if (size == capacity) {
            // Grown in place where it can be, so that the text is not
            // copied. Under a memory limit the new part's pages are written
            // at once, to be charged now (once the first 8 MiB of such
            // buffers are out); elsewhere only the pages the text fills
            // take memory.
            if (capacity > SIZE_MAX / 2) dieOutOfMemory();
            char *grown = static_cast<char *>(resizeBuffer(data, capacity, capacity * 2));
            if (!grown) dieOutOfMemory();
            data = grown;
            capacity *= 2;
        }
        ssize_t n = read(fd, data + size, std::min(capacity - size, largestTransfer));
        if (n > 0) progressAdd(uint64_t(n));
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        size += size_t(n);
    }
}

bool readPrefix(int fd, uint64_t size, char *&data, size_t &filled) {
    if (size >= SIZE_MAX) dieOutOfMemory();
    data = static_cast<char *>(allocateBuffer(size_t(size) + 1));
    if (!data) dieOutOfMemory();
    filled = 0;
    while (filled < size) {
        ssize_t n = readAt(fd, data + filled, size_t(size) - filled, filled);
        if (n < 0) return false;
        if (n == 0) break;
        filled += size_t(n);
    }
    return true;
}

uint64_t lineStartFrom(const TextSource &source, uint64_t offset, int &error) {
    if (offset == 0) return 0;
    uint64_t at = offset - 1; // a line starts at offset when the byte before is a line feed
    if (source.memory) {
        if (at >= source.size) return source.size;
        return uint64_t(nextLineStart(source.memory + at, source.memory + source.size) - source.memory);
    }
    // On the heap: the programs run on small stacks too.
    const size_t blockSize = size_t(1) << 16;
    char *block = static_cast<char *>(malloc(blockSize));
    if (!block) dieOutOfMemory();
    uint64_t found = source.size;
    while (at < source.size) {
        ssize_t n = readAt(source.fd, block, blockSize, at);
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) break;
        if (const char *feed = findLineEnd(block, block + n)) {
            found = at + uint64_t(feed - block) + 1;
            break;
        }
        at += uint64_t(n);
    }
    free(block);
    return found;
}

size_t firstBufferSizeFor(uint64_t start, uint64_t stop) {
    return size_t(std::min<uint64_t>(rangeBufferSize, stop - start + 1));
}

RangeReader::~RangeReader() {
    if (ownsBuffer) releaseBlock(buffer, capacity);
}

bool RangeReader::nextBlock(const char *&begin, const char *&end) {
    if (source.memory) {
        if (next >= stop) return false;
        begin = source.memory + next;
        end = source.memory + stop;
        next = stop;
        return true;
    }
    // The lines handed out last time are done with: their bytes make room,
    // and the unfinished line after them moves to the buffer's start.
    if (handedOut > 0) {
        memmove(buffer, buffer + handedOut, filled - handedOut);
        filled -= handedOut;
        handedOut = 0;
    }
    for (;;) {
        if (next >= stop) {
            if (filled == 0) return false;
            begin = buffer; // the range's last line, without a line feed
            end = buffer + filled;
            handedOut = filled;
            return true;
        }
        if (filled == capacity) {
            // A line longer than the buffer: lines may be of any length.
            size_t grown = capacity ? capacity * 2 : firstBufferSizeFor(next, stop);
            char *larger = static_cast<char *>(ownsBuffer ? resizeBuffer(buffer, capacity, grown) : allocateBuffer(grown));
            if (!larger) dieOutOfMemory();
            if (!ownsBuffer) memcpy(larger, buffer, filled); // the lent buffer stays the caller's
            ownsBuffer = true;
            buffer = larger;
            capacity = grown;
        }
        ssize_t n = readAt(source.fd, buffer + filled, std::min<uint64_t>(capacity - filled, stop - next), next);
        if (n < 0) {
            error = errno;
            return false;
        }
        if (n == 0) { // the file is shorter than it was: end the range here
            stop = next;
            continue;
        }
        next += uint64_t(n);
        filled += size_t(n);
        const char *lastFeed = findLastByte(buffer, lineEnd, filled);
        if (lastFeed) {
            begin = buffer;
            end = lastFeed + 1;
            handedOut = size_t(end - buffer);
            return true;
        }
    }
}
