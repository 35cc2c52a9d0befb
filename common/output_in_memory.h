// Output that stays in memory: a regular file on a memory file system (tmpfs,
// or ramfs, on Linux), whose pages the process's cgroup is charged for as
// they are written, and can't take back. Under a memory limit Linux would
// kill the process that writes one page too many there.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

// writev(fd, pieces, count) of `bytes` bytes in all. Where fd is a file kept
// in memory, the bytes are planned first (memory_budget.h) and, when they
// don't fit, nothing is written: -1 with errno ENOMEM, as a write fails where
// the memory for its pages can't be had.
ssize_t writevWithinMemory(int fd, const iovec *pieces, int count, size_t bytes);

// Whether fd is such a file. False on systems without memory limits.
bool keptInMemory(int fd);
