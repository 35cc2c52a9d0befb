#include "memory_left.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "cgroups.h"
#include "small_file.h"

namespace {

// cgroup v1 says "no limit" with a number near 2^63 (the most pages a
// counter holds); no machine has 2^60 bytes.
constexpr uint64_t limitlessFrom = uint64_t(1) << 60;

// A limit read from a file, or noMemoryLimit for none.
uint64_t limitIn(const char *dir, const char *name) {
    uint64_t value;
    return readCgroupNumber(dir, name, value) && value < limitlessFrom ? value : noMemoryLimit;
}

uint64_t numberIn(const char *dir, const char *name) {
    uint64_t value = 0;
    return readCgroupNumber(dir, name, value) ? value : 0;
}

// What memory.stat says of the cgroup: the file pages of the cgroup and
// those below it, which Linux can reclaim (v1 counts the whole subtree under
// total_ names), and in v1 the limits set above it.
struct MemoryStat {
    uint64_t reclaimable = 0;
    uint64_t hierarchicalLimit = noMemoryLimit, hierarchicalSwapLimit = noMemoryLimit;
};

MemoryStat memoryStatIn(const char *dir, bool v2) {
    enum { active, inactive, totalActive, totalInactive, limit, swapLimit, keys };
    static const char *const names[keys] = {"active_file",       "inactive_file",           "total_active_file",
                                            "total_inactive_file", "hierarchical_memory_limit", "hierarchical_memsw_limit"};
    uint64_t values[keys] = {};
    bool found[keys];
    readCgroupKeys(dir, "memory.stat", names, values, found, v2 ? 2 : keys);
    MemoryStat stat;
    stat.reclaimable = !v2 && found[totalActive] && found[totalInactive] ? values[totalActive] + values[totalInactive]
                                                                         : values[active] + values[inactive];
    if (!v2 && found[limit]) stat.hierarchicalLimit = values[limit];
    if (!v2 && found[swapLimit]) stat.hierarchicalSwapLimit = values[swapLimit];
    return stat;
}

MemoryLeft leftInV2(const char *dir, uint64_t swapFree) {
    MemoryLeft found;
    const uint64_t limit = limitIn(dir, "memory.max");
    if (limit == noMemoryLimit) return found;
    const uint64_t used = numberIn(dir, "memory.current"), reclaimable = memoryStatIn(dir, true).reclaimable;
    const uint64_t swap = std::min(swapFree, bytesLess(limitIn(dir, "memory.swap.max"), numberIn(dir, "memory.swap.current")));
    found.left = bytesPlus(bytesLess(limit, used) + reclaimable, swap);
    found.held = bytesLess(used, reclaimable);
    return found;
}

MemoryLeft leftInV1(const char *dir, uint64_t swapFree) {
    MemoryLeft found;
    const MemoryStat stat = memoryStatIn(dir, false);
    const uint64_t limit = std::min(limitIn(dir, "memory.limit_in_bytes"), stat.hierarchicalLimit);
    const uint64_t both = std::min(limitIn(dir, "memory.memsw.limit_in_bytes"), stat.hierarchicalSwapLimit);
    if (limit >= limitlessFrom && both >= limitlessFrom) return found;
    const uint64_t used = numberIn(dir, "memory.usage_in_bytes"), reclaimable = stat.reclaimable;
    const uint64_t memory = limit >= limitlessFrom ? noMemoryLimit : bytesPlus(bytesLess(limit, used) + reclaimable, swapFree);
    const uint64_t withSwap =
        both >= limitlessFrom ? noMemoryLimit : bytesLess(both, numberIn(dir, "memory.memsw.usage_in_bytes")) + reclaimable;
    found.left = std::min(memory, withSwap);
    found.held = bytesLess(used, reclaimable);
    return found;
}

} // namespace

MemoryLeft memoryLeftIn(const char *dir, bool v2, uint64_t swapFree) {
    return v2 ? leftInV2(dir, swapFree) : leftInV1(dir, swapFree);
}

uint64_t swapFreeIn(const char *meminfo) {
    char text[4096];
    uint64_t kib = 0;
    const char *line = readSmallFile(meminfo, text, sizeof text) ? strstr(text, "\nSwapFree:") : nullptr;
    if (line) sscanf(line + 10, "%" SCNu64, &kib);
    return kib << 10;
}
