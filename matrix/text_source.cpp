#include "text_source.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "byte_search.h"
#include "failure.h"

namespace {

constexpr size_t firstBufferSize = size_t(1) << 20;

// pread that retries when interrupted; -1 with errno on failure.
ssize_t readAt(int fd, char *into, size_t size, uint64_t offset) {
    for (;;) {
        ssize_t n = pread(fd, into, size, off_t(offset));
        if (n >= 0 || errno != EINTR) return n;
    }
}

} // namespace

uint64_t lineStartFrom(const TextSource &source, uint64_t offset, int &error) {
    if (offset == 0) return 0;
    uint64_t at = offset - 1; // a line starts at offset when the byte before is a line feed
    if (source.memory) {
        const void *feed = at < source.size ? memchr(source.memory + at, '\n', size_t(source.size - at)) : nullptr;
        return feed ? uint64_t(static_cast<const char *>(feed) - source.memory) + 1 : source.size;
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
        const void *feed = memchr(block, '\n', size_t(n));
        if (feed) {
            found = at + uint64_t(static_cast<const char *>(feed) - block) + 1;
            break;
        }
        at += uint64_t(n);
    }
    free(block);
    return found;
}

RangeReader::~RangeReader() { free(buffer); }

bool RangeReader::nextBlock(const char *&begin, const char *&end) {
    if (source.memory) {
        if (next >= stop) return false;
        begin = source.memory + next;
        end = source.memory + stop;
        next = stop;
        return true;
    }
    // What was handed out last time makes room; its unfinished line stays.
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
            size_t grown = capacity ? capacity * 2 : size_t(std::min<uint64_t>(firstBufferSize, stop - next + 1));
            char *larger = static_cast<char *>(realloc(buffer, grown));
            if (!larger) dieOutOfMemory();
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
        const char *lastFeed = findLastByte(buffer, '\n', filled);
        if (lastFeed) {
            begin = buffer;
            end = lastFeed + 1;
            handedOut = size_t(end - buffer);
            return true;
        }
    }
}
