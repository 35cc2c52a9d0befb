/*
 * Works out how many more bytes a cgroup can take before its memory limit, under cgroup v1 or v2.
 * A caller opens a cgroup's files once with openMemoryFiles, asks memoryLeftIn as often as it
 * likes, and ends with closeMemoryFiles. Each ask reads limit and usage again through the kept
 * descriptors, and takes the system's free swap from the caller, who can get it from swapIn.
 * Reading memory.stat for the file pages is left to the caller's choice, because that file is the
 * slow one.
 */
#include "memory_left.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <utility>

#include "cgroups.h"
#include "small_file.h"

namespace {

// cgroup v1 says "no limit" with a number near 2^63 (the most pages a
// counter holds); no machine has 2^60 bytes.
constexpr uint64_t limitlessFrom = uint64_t(1) << 60;

// The number that starts the file open at `fd`: false where it can't be
// read or says "max" (no limit).
bool numberAt(int fd, uint64_t &value) {
    char line[128];
    return readSmallFileAt(fd, line, sizeof line) && sscanf(line, "%" SCNu64, &value) == 1;
}

// A limit read from a file, or noMemoryLimit for none.
uint64_t limitAt(int fd) {
    uint64_t value;
    return numberAt(fd, value) && value < limitlessFrom ? value : noMemoryLimit;
}

// A usage that can't be read counts as zero, so the whole limit then appears free.
uint64_t usageAt(int fd) {
    uint64_t value = 0;
    return numberAt(fd, value) ? value : 0;
}

// What memory.stat says of the cgroup: the file pages of the cgroup and
// those below it, which Linux can reclaim (v1 counts the whole subtree under
// total_ names), and in v1 the least of its limits and those above it.
struct MemoryStat {
    uint64_t reclaimable = 0;
    uint64_t hierarchicalLimit = noMemoryLimit, hierarchicalSwapLimit = noMemoryLimit;
};

MemoryStat memoryStatAt(int fd, bool v2) {
    enum { active, inactive, totalActive, totalInactive, limit, swapLimit, keys };
    static const char *const names[keys] = {"active_file",       "inactive_file",           "total_active_file",
                                            "total_inactive_file", "hierarchical_memory_limit", "hierarchical_memsw_limit"};
    uint64_t values[keys] = {};
    bool found[keys];
    char text[cgroupStatRoom];
    readSmallFileAt(fd, text, sizeof text);
    // In v2 the search stops after the first two names, so the total_ and hierarchical_ values
    // stay at zero and not found.
    cgroupKeysIn(text, names, values, found, v2 ? 2 : keys);
    MemoryStat stat;
    // The subtree's sums replace the cgroup's own, not add to them: own pages of 1 and 2 beside
    // totals of 100 MB and 50 MB give 150 MB.
    stat.reclaimable = !v2 && found[totalActive] && found[totalInactive] ? values[totalActive] + values[totalInactive]
                                                                         : values[active] + values[inactive];
    if (!v2 && found[limit]) stat.hierarchicalLimit = values[limit];
    if (!v2 && found[swapLimit]) stat.hierarchicalSwapLimit = values[swapLimit];
    return stat;
}

// Without a limit on memory the swap files aren't looked at, since swap alone can't bind here.
MemoryLeft leftInV2(const MemoryFiles &files, uint64_t swapFree, bool filePages) {
    MemoryLeft found;
    const uint64_t limit = limitAt(files.limit);
    if (limit == noMemoryLimit) return found;
    const uint64_t used = usageAt(files.usage), reclaimable = filePages ? memoryStatAt(files.stat, true).reclaimable : 0;
    // Swap is bounded by both the system's free swap and the cgroup's own allowance. With a limit
    // of 200 MB, 50 in use, a swap limit of 100 with 40 used and 1000 free, 150 + 60 = 210 MB are
    // left.
    const uint64_t swap = std::min(swapFree, bytesLess(limitAt(files.swapLimit), usageAt(files.swapUsage)));
    found.left = bytesPlus(bytesLess(limit, used) + reclaimable, swap);
    found.held = bytesLess(used, reclaimable);
    return found;
}

// In v1 the memsw limit covers memory and swap together, so two bounds are computed and the
// smaller one holds.
MemoryLeft leftInV1(const MemoryFiles &files, uint64_t swapFree, bool filePages) {
    MemoryLeft found;
    MemoryStat stat;
    // Without reading memory.stat, the limits above are those noted when the files were opened.
    if (filePages) stat = memoryStatAt(files.stat, false);
    else stat.hierarchicalLimit = files.limitAbove, stat.hierarchicalSwapLimit = files.swapLimitAbove;
    const uint64_t limit = std::min(limitAt(files.limit), stat.hierarchicalLimit);
    // A memsw limit from above counts only where this cgroup's memsw file is open; otherwise its
    // usage would read as zero and the room come out too large.
    const uint64_t both = std::min(limitAt(files.swapLimit), files.swapLimit >= 0 ? stat.hierarchicalSwapLimit : noMemoryLimit);
    if (limit >= limitlessFrom && both >= limitlessFrom) return found;
    const uint64_t used = usageAt(files.usage), reclaimable = stat.reclaimable;
    // For a limit of 500 MB with 100 used and 1000 of free swap this is 1400 MB; a memsw limit of
    // 600 with 150 used allows 450, which wins.
    const uint64_t memory = limit >= limitlessFrom ? noMemoryLimit : bytesPlus(bytesLess(limit, used) + reclaimable, swapFree);
    const uint64_t withSwap =
        both >= limitlessFrom ? noMemoryLimit : bytesLess(both, usageAt(files.swapUsage)) + reclaimable;
    found.left = std::min(memory, withSwap);
    found.held = bytesLess(used, reclaimable);
    return found;
}

} // namespace

MemoryFiles openMemoryFiles(const char *dir, bool v2, bool withSwap) {
    MemoryFiles files;
    files.v2 = v2;
    files.limit = openSmallFileIn(dir, v2 ? "memory.max" : "memory.limit_in_bytes");
    files.usage = openSmallFileIn(dir, v2 ? "memory.current" : "memory.usage_in_bytes");
    files.stat = openSmallFileIn(dir, "memory.stat");
    if (withSwap) {
        files.swapLimit = openSmallFileIn(dir, v2 ? "memory.swap.max" : "memory.memsw.limit_in_bytes");
        files.swapUsage = openSmallFileIn(dir, v2 ? "memory.swap.current" : "memory.memsw.usage_in_bytes");
    }
    if (!v2) {
        // Noted once here, so that later asks without file pages still respect a parent's limit.
        const MemoryStat stat = memoryStatAt(files.stat, false);
        if (stat.hierarchicalLimit < limitlessFrom) files.limitAbove = stat.hierarchicalLimit;
        if (withSwap && stat.hierarchicalSwapLimit < limitlessFrom) files.swapLimitAbove = stat.hierarchicalSwapLimit;
    }
    return files;
}

// The cgroup's own limit is tried first; memory.stat is opened only for v1 and when limits above
// matter.
bool setsMemoryLimit(const char *dir, bool v2, bool orAbove) {
    const int limit = openSmallFileIn(dir, v2 ? "memory.max" : "memory.limit_in_bytes");
    const bool set = limitAt(limit) != noMemoryLimit;
    if (limit >= 0) close(limit);
    if (set || v2 || !orAbove) return set;
    const int statFile = openSmallFileIn(dir, "memory.stat");
    const MemoryStat stat = memoryStatAt(statFile, false);
    if (statFile >= 0) close(statFile);
    return stat.hierarchicalLimit < limitlessFrom || stat.hierarchicalSwapLimit < limitlessFrom;
}

// Descriptors are reset to -1, so closing twice does no harm.
void closeMemoryFiles(MemoryFiles &files) {
    for (int *fd : {&files.limit, &files.usage, &files.stat, &files.swapLimit, &files.swapUsage}) {
        if (*fd >= 0) close(*fd);
        *fd = -1;
    }
}

MemoryLeft memoryLeftIn(const MemoryFiles &files, uint64_t swapFree, bool filePages) {
    return files.v2 ? leftInV2(files, swapFree, filePages) : leftInV1(files, swapFree, filePages);
}

SwapOfSystem swapIn(int fd) {
    char text[4096];
    SwapOfSystem swap;
    if (!readSmallFileAt(fd, text, sizeof text)) return swap;
    // The leading newline ties each key to the start of a line. A missing key gives zero, and the
    // KiB figures become bytes by the shift.
    for (auto [key, bytes] : {std::pair{"\nSwapTotal:", &swap.total}, std::pair{"\nSwapFree:", &swap.free}}) {
        uint64_t kib = 0;
        if (const char *line = strstr(text, key)) sscanf(line + strlen(key), "%" SCNu64, &kib);
        *bytes = kib << 10;
    }
    return swap;
}
