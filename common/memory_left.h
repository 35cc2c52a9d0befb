// What the memory limits of a cgroup leave, read from the files where Linux
// keeps them. Elsewhere there are no such files, and so no limits.
#pragma once

#include <cstdint>

constexpr uint64_t noMemoryLimit = UINT64_MAX;

// Byte counts that stop at 0 and at noMemoryLimit rather than wrap.
inline uint64_t bytesLess(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
inline uint64_t bytesPlus(uint64_t a, uint64_t b) { return a > noMemoryLimit - b ? noMemoryLimit : a + b; }

// The files of one cgroup that say what its limits leave, opened once
// (openMemoryFiles) and read anew where a plan needs them; -1 for each that
// is not there. cgroup v2: memory.max, memory.current, memory.stat,
// memory.swap.max and memory.swap.current; v1: memory.limit_in_bytes,
// memory.usage_in_bytes, memory.stat (with its hierarchical_memory_limit),
// and the memory.memsw files of the limit on memory and swap together. The
// swap's files are opened only `withSwap`: on a system with no swap they add
// nothing to what the limit on memory leaves.
struct MemoryFiles {
    bool v2 = false;
    int limit = -1, usage = -1, stat = -1, swapLimit = -1, swapUsage = -1;
    // v1: the least of its limits and those above it, as its memory.stat
    // said when it was opened; read anew with the file pages.
    uint64_t limitAbove = noMemoryLimit, swapLimitAbove = noMemoryLimit;
};
MemoryFiles openMemoryFiles(const char *dir, bool v2, bool withSwap);

// Whether the cgroup at `dir` sets a memory limit, as its limit file alone
// says (in v1 a limit on memory and swap together is never below the one on
// memory); in v1 with `orAbove`, also whether one is set above it, as its
// memory.stat's hierarchical limits say. That is asked of the lowest cgroup
// the process can see: a container may not see the cgroups above its own.
bool setsMemoryLimit(const char *dir, bool v2, bool orAbove);
void closeMemoryFiles(MemoryFiles &files);

// What one cgroup's limits leave: the limit less what is in use, with the
// file pages in use counted as free (Linux takes the page cache back, that of
// the input files among it, before it kills) and the swap that the cgroup may
// still fill and the system still has; and what is held there that Linux
// can't take back (what is in use less those file pages). `left` is
// noMemoryLimit where the cgroup sets no limit. Without `filePages` the file
// pages are not read (memory.stat, the slowest of the files), and count as
// held: less is left, never more.
struct MemoryLeft {
    uint64_t left = noMemoryLimit;
    uint64_t held = 0;
};
MemoryLeft memoryLeftIn(const MemoryFiles &files, uint64_t swapFree, bool filePages = true);

// /proc/meminfo's SwapTotal and SwapFree, in bytes, from the file open at
// `fd`; 0 where they can't be read.
struct SwapOfSystem {
    uint64_t total = 0, free = 0;
};
SwapOfSystem swapIn(int fd);
