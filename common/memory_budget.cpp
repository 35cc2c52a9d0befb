#include "memory_budget.h"

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cgroups.h"
#include "platform.h"

namespace {

uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

#if PLATFORM_LINUX

// cgroup v1 says "no limit" with a number near 2^63 (the most pages a
// counter holds); no machine has 2^60 bytes.
constexpr uint64_t limitlessFrom = uint64_t(1) << 60;

uint64_t plus(uint64_t a, uint64_t b) { return a > noMemoryLimit - b ? noMemoryLimit : a + b; }

// A limit read from a file, or noMemoryLimit for none.
uint64_t limitIn(const char *dir, const char *name) {
    uint64_t value;
    return readCgroupNumber(dir, name, value) && value < limitlessFrom ? value : noMemoryLimit;
}

uint64_t numberIn(const char *dir, const char *name) {
    uint64_t value = 0;
    return readCgroupNumber(dir, name, value) ? value : 0;
}

uint64_t keyIn(const char *dir, const char *key) {
    uint64_t value = 0;
    return readCgroupKey(dir, "memory.stat", key, value) ? value : 0;
}

// The file pages of the cgroup and those below it, which Linux can reclaim.
// v1 counts the whole subtree under total_ names.
uint64_t reclaimableIn(const char *dir, bool v2) {
    uint64_t active = 0, inactive = 0;
    if (!v2 && readCgroupKey(dir, "memory.stat", "total_active_file", active) &&
        readCgroupKey(dir, "memory.stat", "total_inactive_file", inactive))
        return active + inactive;
    return keyIn(dir, "active_file") + keyIn(dir, "inactive_file");
}

// What the limits of one cgroup leave; noMemoryLimit for none.
uint64_t leftIn(const char *dir, bool v2, uint64_t swapFree) {
    if (v2) {
        const uint64_t limit = limitIn(dir, "memory.max");
        if (limit == noMemoryLimit) return noMemoryLimit;
        const uint64_t swapLimit = limitIn(dir, "memory.swap.max");
        const uint64_t swap = std::min(swapFree, minus(swapLimit, numberIn(dir, "memory.swap.current")));
        return plus(minus(limit, numberIn(dir, "memory.current")) + reclaimableIn(dir, v2), swap);
    }
    uint64_t limit = limitIn(dir, "memory.limit_in_bytes"), both = limitIn(dir, "memory.memsw.limit_in_bytes");
    uint64_t hierarchical;
    if (readCgroupKey(dir, "memory.stat", "hierarchical_memory_limit", hierarchical)) limit = std::min(limit, hierarchical);
    if (readCgroupKey(dir, "memory.stat", "hierarchical_memsw_limit", hierarchical)) both = std::min(both, hierarchical);
    if (limit >= limitlessFrom && both >= limitlessFrom) return noMemoryLimit;
    const uint64_t reclaimable = reclaimableIn(dir, v2);
    const uint64_t memory = limit >= limitlessFrom ? noMemoryLimit
                                                   : plus(minus(limit, numberIn(dir, "memory.usage_in_bytes")) + reclaimable, swapFree);
    const uint64_t withSwap =
        both >= limitlessFrom ? noMemoryLimit : minus(both, numberIn(dir, "memory.memsw.usage_in_bytes")) + reclaimable;
    return std::min(memory, withSwap);
}

// /proc/meminfo's SwapFree, in bytes; 0 where it can't be read.
uint64_t swapFreeIn(const char *meminfo) {
    FILE *file = fopen(meminfo, "re");
    if (!file) return 0;
    char line[256];
    uint64_t kib = 0;
    while (fgets(line, sizeof line, file))
        if (strncmp(line, "SwapFree:", 9) == 0 && sscanf(line + 9, "%" SCNu64, &kib) == 1) break;
    fclose(file);
    return kib << 10;
}

#endif

uint64_t budget() {
    // Read once: the limit of a short run stays as it was at its start. Two
    // threads that ask at once both find the same answer, so no lock guards it.
    static std::atomic<uint64_t> most{0};
    static std::atomic<bool> known{false};
    if (known.load(std::memory_order_acquire)) return most.load(std::memory_order_relaxed);
    const uint64_t found = memoryBudgetOf(memoryLeftByCgroups("/proc/self/cgroup", "/sys/fs/cgroup", "/proc/meminfo"));
    most.store(found, std::memory_order_relaxed);
    known.store(true, std::memory_order_release);
    return found;
}

std::atomic<uint64_t> planned{0};
constexpr size_t checkedFrom = size_t(1) << 20;

} // namespace

uint64_t memoryLeftByCgroups(const char *selfCgroup, const char *root, const char *meminfo) {
    uint64_t left = noMemoryLimit;
#if PLATFORM_LINUX
    bool swapRead = false;
    uint64_t swapFree = 0;
    auto least = [&](const char *dir, bool v2) {
        if (!swapRead) swapFree = swapFreeIn(meminfo), swapRead = true;
        left = std::min(left, leftIn(dir, v2, swapFree));
    };
    visitCgroups(selfCgroup, root, "memory", least);
#else
    (void)selfCgroup;
    (void)root;
    (void)meminfo;
#endif
    return left;
}

uint64_t memoryBudgetOf(uint64_t left) {
    if (left == noMemoryLimit) return noMemoryLimit;
    return minus(left, (uint64_t(16) << 20) + left / 64);
}

bool takeMemory(size_t bytes) {
    // Blocks below a MiB are counted but never refused: a run of them alone
    // stays within the margin, and a short run never reads its cgroups.
    if (bytes < checkedFrom) {
        planned.fetch_add(bytes, std::memory_order_relaxed);
        return true;
    }
    const uint64_t most = budget();
    uint64_t now = planned.load(std::memory_order_relaxed);
    do {
        if (most != noMemoryLimit && (bytes > most || now > most - bytes)) return false;
    } while (!planned.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
    return true;
}

void giveBackMemory(size_t bytes) { planned.fetch_sub(bytes, std::memory_order_relaxed); }

uint64_t memoryRoom() {
    const uint64_t most = budget();
    return most == noMemoryLimit ? noMemoryLimit : minus(most, planned.load(std::memory_order_relaxed));
}
