// How much memory this process may still take, and its large blocks planned
// against that before their pages are touched.
//
// Under a memory cgroup (a container's limit: docker run -m, Kubernetes,
// systemd's MemoryMax=) an allocation never fails; Linux kills the process
// once it touches more pages than the limit leaves. Planned here, a block
// that can't fit is refused as an allocation that fails, so the program ends
// with its own message, or goes on with fewer workers and smaller buffers.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t noMemoryLimit = UINT64_MAX;

// The bytes that the memory limits of the process's cgroups leave it: the
// least, on the way up from its own cgroup, of the limit less what is in use,
// with the file pages in use counted as free (Linux takes the page cache
// back, that of the input files among it, before it kills) and the swap that
// the cgroup may still fill and the system still has. cgroup v2: memory.max,
// memory.current, memory.stat, memory.swap.max and memory.swap.current; v1:
// memory.limit_in_bytes (and memory.stat's hierarchical_memory_limit),
// memory.usage_in_bytes, memory.stat, and the memory.memsw files of the limit
// on memory and swap together. noMemoryLimit when no cgroup sets a limit, or
// the system has none. `selfCgroup` is /proc/self/cgroup, `root` where the
// cgroup file systems are mounted (/sys/fs/cgroup), `meminfo` /proc/meminfo
// (for SwapFree).
uint64_t memoryLeftByCgroups(const char *selfCgroup, const char *root, const char *meminfo);

// What the large blocks may take in all, of `left` bytes left: all but a
// margin for what is not planned (the program, the threads' stacks, small
// blocks, the tables that map the pages): 16 MiB, and 1/64 of `left` more.
uint64_t memoryBudgetOf(uint64_t left);

// Plans `bytes` more against the budget of this process, read from its
// cgroups when the first block of a MiB or more is planned; false, with
// nothing planned, when they don't fit. Smaller blocks are counted but never
// refused. Every byte planned is given back once its block is released.
bool takeMemory(size_t bytes);
void giveBackMemory(size_t bytes);

// What takeMemory would still grant: noMemoryLimit without a limit.
uint64_t memoryRoom();
