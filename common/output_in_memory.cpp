#include "output_in_memory.h"

#include <cerrno>

#include "memory_budget.h"
#include "platform/system.h"

Output outputTo(int fd) { return {fd, fileKeptInMemory(fd)}; }

ssize_t writevWithinMemory(int fd, const iovec *pieces, int count, size_t bytes) {
    // The pages written are charged as the write goes, before another run
    // plans; they stay the file's, so they are never given back.
    ssize_t written = -1;
    int error = 0;
    const bool planned = takeMemory(bytes, PagesOf::file, [&](bool, NewPages &) {
        written = writev(fd, pieces, count);
        error = errno;
        return true;
    });
    errno = planned ? error : ENOMEM;
    return planned ? written : -1;
}
