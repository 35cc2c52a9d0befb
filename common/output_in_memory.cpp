#include "output_in_memory.h"

#include <cerrno>

#include "memory_budget.h"
#include "platform.h"

#if PLATFORM_LINUX
#include <sys/stat.h>
#include <sys/vfs.h>
#endif

bool keptInMemory(int fd) {
#if PLATFORM_LINUX
    // The file systems' numbers, from linux/magic.h.
    constexpr long tmpfsMagic = 0x01021994, ramfsMagic = long(0x858458f6);
    struct stat info;
    struct statfs system;
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && fstatfs(fd, &system) == 0 &&
           (long(system.f_type) == tmpfsMagic || long(system.f_type) == ramfsMagic);
#else
    (void)fd;
    return false;
#endif
}

ssize_t writevWithinMemory(int fd, const iovec *pieces, int count, size_t bytes) {
    if (!keptInMemory(fd)) return writev(fd, pieces, count);
    // The pages written are charged as the write goes, before another run
    // plans; they stay the file's, so they are never given back.
    ssize_t written = -1;
    int error = 0;
    const bool planned = takeMemory(bytes, PagesOf::file, [&](bool) {
        written = writev(fd, pieces, count);
        error = errno;
        return true;
    });
    errno = planned ? error : ENOMEM;
    return planned ? written : -1;
}
