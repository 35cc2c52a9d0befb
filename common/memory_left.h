// What the memory limits of a cgroup leave, read from the files where Linux
// keeps them, in the directory it is given. Elsewhere there are no such
// files, and so no limits.
#pragma once

#include <cstdint>

constexpr uint64_t noMemoryLimit = UINT64_MAX;

// Byte counts that stop at 0 and at noMemoryLimit rather than wrap.
inline uint64_t bytesLess(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }
inline uint64_t bytesPlus(uint64_t a, uint64_t b) { return a > noMemoryLimit - b ? noMemoryLimit : a + b; }

// What one cgroup's limits leave: the limit less what is in use, with the
// file pages in use counted as free (Linux takes the page cache back, that of
// the input files among it, before it kills) and the swap that the cgroup may
// still fill and the system still has; and what is held there that Linux
// can't take back (what is in use less those file pages). cgroup v2:
// memory.max, memory.current, memory.stat, memory.swap.max and
// memory.swap.current; v1: memory.limit_in_bytes (and memory.stat's
// hierarchical_memory_limit), memory.usage_in_bytes, memory.stat, and the
// memory.memsw files of the limit on memory and swap together. `left` is
// noMemoryLimit where the cgroup sets no limit.
struct MemoryLeft {
    uint64_t left = noMemoryLimit;
    uint64_t held = 0;
};
MemoryLeft memoryLeftIn(const char *dir, bool v2, uint64_t swapFree);

// /proc/meminfo's SwapFree, in bytes; 0 where it can't be read.
uint64_t swapFreeIn(const char *meminfo);
