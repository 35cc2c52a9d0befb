// What the memory limits of a process's cgroups leave it: read from fixture
// trees laid out as Linux lays out cgroup v1 and v2. The programs under a
// real limit are tested in matrix/memory_limit_test.cpp.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "memory_budget.h"
#include "platform.h"
#include "temp_dir.h"

namespace {

// The cases use MB for sizes written to cgroup files in bytes and MiB where free swap decides the
// result: 30 MiB is exactly 30720 KiB, while 1000 MB is no whole number of KiB and would come back
// a little smaller.
constexpr uint64_t MB = 1000000, MiB = uint64_t(1) << 20; // /proc/meminfo counts in KiB

// A file left out of `files` counts as no limit or as nothing in use, so each case lists just the
// files that matter to it.
struct LeftCase {
    const char *name;
    std::string selfCgroup;                                  // the process's /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files; // under the fixture's /sys/fs/cgroup
    // Has to be a multiple of 1024 wherever it decides `left`, since the division below drops the
    // rest.
    uint64_t swapFree;                                       // /proc/meminfo's SwapFree, in bytes
    uint64_t left;
};

std::string bytes(uint64_t n) { return std::to_string(n) + "\n"; }
// The anon and shmem lines are there to be passed over: they are not file pages, and counting them
// would put the exact comparison off by a few bytes. With the prefix "total_" the keys become
// those that v1 uses for a whole subtree.
std::string fileStat(uint64_t active, uint64_t inactive, const char *prefix = "") {
    return std::string("anon 5\n") + prefix + "active_file " + std::to_string(active) + "\n" + prefix +
           "inactive_file " + std::to_string(inactive) + "\nshmem 7\n";
}

TEST(MemoryLeftByCgroups, ReadsTheTightestLimitOnTheWayUpWithTheFilePagesAndTheSwap) {
    // Elsewhere the function returns noMemoryLimit without opening a file, so the cases with a
    // limit would fail.
    if (!PLATFORM_LINUX) GTEST_SKIP() << "cgroups are Linux's";
    // Each controller has a path of its own here, so a reader that takes the wrong line looks in
    // /other or /x and misses the limit.
    const std::string v1 = "5:cpu:/other\n4:memory:/jobs/run\n1:name=systemd:/x\n";
    // This is 2^63 - 4096, above the 2^60 from which a value read counts as no limit.
    const std::string none = "9223372036854771712\n"; // v1's "no limit"
    // Worked through: the tighter parent leaves 300 - 250 + 10 = 60 MB against the child's 1000 -
    // 100 = 900. Under a swap limit, 200 - 50 = 150 MB gains the smaller of 1000 free and 100 - 40
    // = 60, so 210. With memsw, memory alone would allow 400 + 1000 MB, but both together leave
    // 600 - 150 = 450. In the subtree case 600 - 500 + 150 = 250 MB; the keys without total_ would
    // add only 3 bytes.
    const std::vector<LeftCase> cases = {
        {"v2: the limit less what is in use, the file pages counted as free",
         "0::/jobs/run\n",
         {{"cgroup.controllers", "cpu memory\n"},
          {"jobs/run/memory.max", bytes(600 * MB)},
          {"jobs/run/memory.current", bytes(400 * MB)},
          {"jobs/run/memory.stat", fileStat(120 * MB, 30 * MB)}},
         0,
         350 * MB},
        {"v2: no limit anywhere", "0::/run\n", {{"cgroup.controllers", ""}, {"run/memory.max", "max\n"}, {"run/memory.current", bytes(MB)}}, 0, noMemoryLimit},
        {"v2: a parent's limit is tighter, and its own use counts",
         "0::/jobs/run\n",
         {{"cgroup.controllers", ""},
          {"jobs/memory.max", bytes(300 * MB)},
          {"jobs/memory.current", bytes(250 * MB)},
          {"jobs/memory.stat", fileStat(0, 10 * MB)},
          {"jobs/run/memory.max", bytes(1000 * MB)},
          {"jobs/run/memory.current", bytes(100 * MB)}},
         0,
         60 * MB},
        {"v2: the swap its limit allows",
         "0::/run\n",
         {{"cgroup.controllers", ""},
          {"run/memory.max", bytes(200 * MB)},
          {"run/memory.current", bytes(50 * MB)},
          {"run/memory.swap.max", bytes(100 * MB)},
          {"run/memory.swap.current", bytes(40 * MB)}},
         1000 * MB,
         210 * MB},
        {"v2: the swap the system still has, under a swap limit of max",
         "0::/run\n",
         {{"cgroup.controllers", ""},
          {"run/memory.max", bytes(200 * MB)},
          {"run/memory.current", bytes(50 * MB)},
          {"run/memory.swap.max", "max\n"}},
         30 * MiB,
         150 * MB + 30 * MiB},
        {"v2: more in use than the limit leaves nothing but the file pages",
         "0::/run\n",
         {{"cgroup.controllers", ""},
          {"run/memory.max", bytes(100 * MB)},
          {"run/memory.current", bytes(120 * MB)},
          {"run/memory.stat", fileStat(0, 5 * MB)}},
         0,
         5 * MB},
        {"v2 beside v1, under unified",
         "0::/run\n",
         {{"unified/run/memory.max", bytes(100 * MB)}, {"unified/run/memory.current", bytes(10 * MB)}},
         0,
         90 * MB},
        {"v1 under the memory controller's name, the file pages of the subtree",
         v1,
         {{"memory/jobs/run/memory.limit_in_bytes", bytes(600 * MB)},
          {"memory/jobs/run/memory.usage_in_bytes", bytes(500 * MB)},
          {"memory/jobs/run/memory.memsw.limit_in_bytes", none},
          {"memory/jobs/run/memory.stat", fileStat(1, 2) + fileStat(100 * MB, 50 * MB, "total_")},
          {"memory/memory.limit_in_bytes", none}},
         0,
         250 * MB},
        {"v1: a parent's limit seen only in hierarchical_memory_limit",
         v1,
         {{"memory/jobs/run/memory.limit_in_bytes", none},
          {"memory/jobs/run/memory.usage_in_bytes", bytes(100 * MB)},
          {"memory/jobs/run/memory.stat", "hierarchical_memory_limit " + bytes(400 * MB)}},
         0,
         300 * MB},
        {"v1: memory and swap together under memsw, and the swap the system has",
         v1,
         {{"memory/jobs/run/memory.limit_in_bytes", bytes(500 * MB)},
          {"memory/jobs/run/memory.usage_in_bytes", bytes(100 * MB)},
          {"memory/jobs/run/memory.memsw.limit_in_bytes", bytes(600 * MB)},
          {"memory/jobs/run/memory.memsw.usage_in_bytes", bytes(150 * MB)}},
         1000 * MB,
         450 * MB},
        {"v1: swap the system lacks",
         v1,
         {{"memory/jobs/run/memory.limit_in_bytes", bytes(500 * MB)},
          {"memory/jobs/run/memory.usage_in_bytes", bytes(100 * MB)},
          {"memory/jobs/run/memory.memsw.limit_in_bytes", bytes(600 * MB)},
          {"memory/jobs/run/memory.memsw.usage_in_bytes", bytes(100 * MB)}},
         20 * MiB,
         400 * MB + 20 * MiB},
        {"v1 without a limit", v1, {{"memory/jobs/run/memory.limit_in_bytes", none}, {"memory/jobs/run/memory.usage_in_bytes", bytes(MB)}}, 0, noMemoryLimit},
        {"v1, a container that sees its own cgroup at the mount",
         v1,
         {{"memory/memory.limit_in_bytes", bytes(300 * MB)}, {"memory/memory.usage_in_bytes", bytes(100 * MB)}},
         0,
         200 * MB},
        {"no cgroup of the memory controller", "5:cpu:/other\n", {{"cpu/other/memory.limit_in_bytes", bytes(MB)}}, 0, noMemoryLimit},
    };
    for (const LeftCase &c : cases) {
        // Made anew in each round, so that no limit file of one case is found by the next.
        TempDir dir;
        const std::string self = dir.write("self-cgroup", c.selfCgroup);
        // SwapTotal is far larger than any free swap in the cases, so reading that line by mistake
        // would show in the results.
        const std::string meminfo =
            dir.write("meminfo", "MemTotal: 1000 kB\nSwapTotal: 99999999 kB\nSwapFree: " + std::to_string(c.swapFree / 1024) + " kB\n");
        mkdir(dir.path("sys").c_str(), 0700);
        for (const auto &[name, text] : c.files) dir.write("sys/" + name, text);
        EXPECT_EQ(memoryLeftByCgroups(self.c_str(), dir.path("sys").c_str(), meminfo.c_str()), c.left) << c.name;
    }
    // Files that can't be read mean no limit, not zero bytes left, which would make takeMemory
    // refuse every block of a MiB or more.
    EXPECT_EQ(memoryLeftByCgroups("/nonexistent/cgroup", "/nonexistent", "/nonexistent/meminfo"), noMemoryLimit);
}

TEST(MemoryBudgetOf, KeepsAMarginOf16MiBAndAFewPercent) {
    // Must pass through unchanged: with a margin taken off, it would no longer equal the marker
    // that takeMemory and memoryRoom compare with.
    EXPECT_EQ(memoryBudgetOf(noMemoryLimit), noMemoryLimit);
    // 1024 MiB / 64 is the second 16 MiB, which leaves 992.
    EXPECT_EQ(memoryBudgetOf(1024 * MiB), 1024 * MiB - 16 * MiB - 16 * MiB);
    // The margin, 16.25 MiB here, is more than what is left; the subtraction stops at 0, where
    // unsigned wraparound would give a huge budget.
    EXPECT_EQ(memoryBudgetOf(16 * MiB), 0u);
    EXPECT_EQ(memoryBudgetOf(0), 0u);
}

} // namespace
