// Output that stays in memory: a regular file on a memory file system (tmpfs,
// or ramfs, on Linux), whose pages the process's cgroup is charged for as
// they are written, and can't take back. Under a memory limit Linux would
// kill the process that writes one page too many there.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

// Where output goes, and whether it stays in memory: asked once, as the
// output is taken (outputTo), not at every write.
struct Output {
    int fd;
    bool inMemory;
};
Output outputTo(int fd);

// writev(fd, pieces, count) of `bytes` bytes in all to a file kept in
// memory: the bytes are planned first (memory_budget.h) and, when they don't
// fit, nothing is written: -1 with errno ENOMEM, as a write fails where the
// memory for its pages can't be had.
ssize_t writevWithinMemory(int fd, const iovec *pieces, int count, size_t bytes);
