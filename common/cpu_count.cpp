#include "cpu_count.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ceil_div.h"
#include "cgroups.h"
#include "platform/system.h"

namespace {

unsigned cpusFor(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    return unsigned(ceilDiv(quota, period));
}

// The quota of one cgroup directory: "max 100000" or "20000 100000" in v2's
// cpu.max, -1 or the microseconds per period in v1's files. 0 for none.
unsigned quotaOf(const char *dir, bool v2) {
    char line[128];
    if (v2) {
        long long quota = 0, period = 0;
        if (!readCgroupLine(dir, "cpu.max", line, sizeof line) || strncmp(line, "max", 3) == 0) return 0;
        return sscanf(line, "%lld %lld", &quota, &period) == 2 ? cpusFor(quota, period) : 0;
    }
    if (!readCgroupLine(dir, "cpu.cfs_quota_us", line, sizeof line)) return 0;
    long long quota = strtoll(line, nullptr, 10);
    if (!readCgroupLine(dir, "cpu.cfs_period_us", line, sizeof line)) return 0;
    return cpusFor(quota, strtoll(line, nullptr, 10));
}

unsigned tighter(unsigned a, unsigned b) { return a == 0 ? b : b == 0 ? a : a < b ? a : b; }

unsigned askSystem() {
    const unsigned cpus = cpusOfMask();
    // Read even for one CPU, which no quota can lower: the same code runs
    // whatever the machine, and is asked only once. Where the system has no
    // cgroups (or a portable build takes it to have none) nothing is read.
    const unsigned granted = cgroupsExist ? cpusOfQuota("/proc/self/cgroup", "/sys/fs/cgroup") : 0;
    return granted > 0 && granted < cpus ? granted : cpus;
}

} // namespace

unsigned cpusOfQuota(const char *selfCgroup, const char *root) {
    unsigned cpus = 0;
    auto tightest = [&](const char *dir, bool v2) { cpus = tighter(cpus, quotaOf(dir, v2)); };
    visitCgroups(selfCgroup, root, "cpu", tightest);
    return cpus;
}

unsigned usableCpus() {
    // Asked once: the process keeps its CPUs for its short life. Two threads
    // that ask at once both find the same answer, so no lock guards it.
    static std::atomic<unsigned> cpus{0};
    unsigned found = cpus.load(std::memory_order_relaxed);
    if (found == 0) cpus.store(found = askSystem(), std::memory_order_relaxed);
    return found;
}
