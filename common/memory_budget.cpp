#include "memory_budget.h"

#include <atomic>

#include "cgroups.h"
#include "platform.h"

#if PLATFORM_LINUX
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#endif

namespace {

uint64_t minus(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

std::atomic<uint64_t> planned{0}; // of the process's pages

#if PLATFORM_LINUX

constexpr size_t checkedFrom = size_t(1) << 20;

// The pages of files kept in memory that this process has written.
std::atomic<uint64_t> filed{0};

uint64_t plus(uint64_t a, uint64_t b) { return a > noMemoryLimit - b ? noMemoryLimit : a + b; }

void sleepFor(long nanoseconds) {
    timespec pause{0, nanoseconds};
    nanosleep(&pause, nullptr);
}

// The process's cgroups that set a memory limit, found once: their
// directories, in the order the walk visits them (up from the process's own),
// each open for its lock.
constexpr size_t mostLimited = 16;
constexpr size_t pathRoom = 4096;

struct LimitedCgroup {
    char dir[pathRoom];
    bool v2;
    int fd; // -1 where the directory can't be opened: no lock is taken there
};

struct LimitedCgroups {
    LimitedCgroup cgroups[mostLimited];
    size_t count = 0;
};

LimitedCgroups limited;

void findLimited() {
    const uint64_t swapFree = swapFreeIn("/proc/meminfo");
    auto keep = [&](const char *dir, bool v2) {
        if (limited.count == mostLimited || memoryLeftIn(dir, v2, swapFree).left == noMemoryLimit) return;
        LimitedCgroup &cgroup = limited.cgroups[limited.count];
        if (snprintf(cgroup.dir, sizeof cgroup.dir, "%s", dir) >= int(sizeof cgroup.dir)) return;
        cgroup.v2 = v2;
        cgroup.fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ++limited.count;
    };
    visitCgroups("/proc/self/cgroup", "/sys/fs/cgroup", "memory", keep);
}

const LimitedCgroups &limitedCgroups() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, findLimited);
    return limited;
}

// What the limits leave now: the least of them, and what is held in that
// cgroup, the one at `binding`.
MemoryLeft leftNow(const LimitedCgroups &cgroups, size_t &binding) {
    const uint64_t swapFree = swapFreeIn("/proc/meminfo");
    MemoryLeft least;
    binding = 0;
    for (size_t i = 0; i < cgroups.count; ++i) {
        const MemoryLeft found = memoryLeftIn(cgroups.cgroups[i].dir, cgroups.cgroups[i].v2, swapFree);
        if (found.left <= least.left) least = found, binding = i;
    }
    return least;
}

// The lock of one cgroup's directory, which every run of ours in it takes to
// plan. One that is held much longer than a plan takes (by a program that
// never lets go) is given up on, and the run plans without it.
bool lockDirectory(int fd) {
    constexpr long pollNanoseconds = 100 * 1000, mostTries = 100 * 1000; // 10 s
    for (long tries = 0; tries < mostTries; ++tries) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        sleepFor(pollNanoseconds);
    }
    return false;
}

// The cgroups' locks, taken from the top down, so that runs in cgroups that
// share a parent take the parent's first and never wait for each other in
// turn; given back with unlockCgroups.
void lockCgroups(const LimitedCgroups &cgroups, bool (&held)[mostLimited]) {
    for (size_t i = cgroups.count; i-- > 0;)
        held[i] = cgroups.cgroups[i].fd >= 0 && lockDirectory(cgroups.cgroups[i].fd);
}

void unlockCgroups(const LimitedCgroups &cgroups, const bool (&held)[mostLimited]) {
    for (size_t i = 0; i < cgroups.count; ++i)
        if (held[i]) flock(cgroups.cgroups[i].fd, LOCK_UN);
}

// The threads of this process plan one at a time, since the lock of a
// directory is the process's, not a thread's.
pthread_mutex_t planning = PTHREAD_MUTEX_INITIALIZER;

// How long in all this process may wait for others' memory to come back:
// long enough for a run that has just ended to give back its pages, short
// enough that a run that can't fit says so soon.
constexpr long waitNanoseconds = 5 * 1000 * 1000;
constexpr int mostWaits = 50; // 250 ms
std::atomic<int> waits{0};

// The memory a process holds that Linux can't take back without a swap: its
// resident pages less those of files. 0 where it can't be read (a process
// that has just ended).
uint64_t heldByProcess(const char *statm) {
    FILE *file = fopen(statm, "re");
    if (!file) return 0;
    unsigned long long size = 0, resident = 0, shared = 0;
    const bool read = fscanf(file, "%llu %llu %llu", &size, &resident, &shared) == 3;
    fclose(file);
    return read ? minus(resident, shared) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

uint64_t heldByThisProcess() { return heldByProcess("/proc/self/statm"); }

// Whether another process of the cgroup at `dir` holds more than this one,
// which holds `held` (of two that hold as much, the one of the lower number
// counts as holding more). Of runs that are all refused, only the one that
// holds most waits for the others' memory; the others end, and give it back.
bool anotherHoldsMore(const char *dir, uint64_t held) {
    char path[pathRoom];
    if (snprintf(path, sizeof path, "%s/cgroup.procs", dir) >= int(sizeof path)) return false;
    FILE *procs = fopen(path, "re");
    if (!procs) return false;
    const long self = long(getpid());
    bool more = false;
    for (long pid; !more && fscanf(procs, "%ld", &pid) == 1;) {
        if (pid == self) continue;
        snprintf(path, sizeof path, "/proc/%ld/statm", pid);
        const uint64_t theirs = heldByProcess(path);
        more = theirs > held || (theirs == held && pid < self);
    }
    fclose(procs);
    return more;
}

// What a plan may take now: the budget of what would be left were this
// process to hold nothing, as at its start, less what it has planned. So its
// threads' stacks and its small blocks, unplanned but already charged, take
// from the margin kept for them, not from the blocks.
uint64_t budgetNow(uint64_t left, uint64_t held) {
    return minus(memoryBudgetOf(plus(left, held)), planned.load(std::memory_order_relaxed));
}

// Whether the memory held in the cgroup by others than this process would,
// if it came back, make room for `bytes`. What the cgroup holds beside its
// processes' pages (the tables that map them, the kernel's own, the charges
// its CPUs keep at hand) is not theirs to give back.
bool othersWouldMakeRoom(const MemoryLeft &now, uint64_t held, size_t bytes) {
    constexpr uint64_t notProcesses = uint64_t(8) << 20;
    const uint64_t ours = held + filed.load(std::memory_order_relaxed) + notProcesses;
    return budgetNow(plus(now.left, minus(now.held, ours)), held) >= bytes;
}

bool planUnderLimits(const LimitedCgroups &cgroups, size_t bytes, PagesOf pages, MemoryCharge charge, void *context) {
    pthread_mutex_lock(&planning);
    bool granted = false, fits = false;
    for (;;) {
        bool locked[mostLimited];
        lockCgroups(cgroups, locked);
        size_t binding;
        const MemoryLeft now = leftNow(cgroups, binding);
        const uint64_t held = heldByThisProcess();
        fits = bytes <= budgetNow(now.left, held);
        if (fits && (granted = charge(context, true)))
            (pages == PagesOf::process ? planned : filed).fetch_add(bytes, std::memory_order_relaxed);
        unlockCgroups(cgroups, locked);
        if (fits || !othersWouldMakeRoom(now, held, bytes) || anotherHoldsMore(cgroups.cgroups[binding].dir, held) ||
            waits.fetch_add(1, std::memory_order_relaxed) >= mostWaits)
            break;
        sleepFor(waitNanoseconds);
    }
    pthread_mutex_unlock(&planning);
    return granted;
}

#endif

} // namespace

uint64_t memoryBudgetOf(uint64_t left) {
    if (left == noMemoryLimit) return noMemoryLimit;
    return minus(left, (uint64_t(16) << 20) + left / 64);
}

bool takeMemoryFor(size_t bytes, PagesOf pages, MemoryCharge charge, void *context) {
    // Blocks below a MiB are counted but never refused: a run of them alone
    // stays within the margin, and a short run never reads its cgroups.
#if PLATFORM_LINUX
    if (bytes >= checkedFrom || pages == PagesOf::file) {
        const LimitedCgroups &cgroups = limitedCgroups();
        if (cgroups.count > 0) return planUnderLimits(cgroups, bytes, pages, charge, context);
    }
#endif
    if (!charge(context, false)) return false;
    if (pages == PagesOf::process) planned.fetch_add(bytes, std::memory_order_relaxed);
    return true;
}

void giveBackMemory(size_t bytes) { planned.fetch_sub(bytes, std::memory_order_relaxed); }

uint64_t memoryRoom() {
#if PLATFORM_LINUX
    const LimitedCgroups &cgroups = limitedCgroups();
    size_t binding;
    if (cgroups.count > 0) return budgetNow(leftNow(cgroups, binding).left, heldByThisProcess());
#endif
    return noMemoryLimit;
}
