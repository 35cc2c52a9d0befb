#include "memory_budget.h"

#include <atomic>

#include "cgroups.h"
#include "memory_blocks.h"
#include "platform.h"

#if PLATFORM_LINUX
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#endif

namespace {

std::atomic<uint64_t> planned{0}; // of the process's pages

// What is held back of `left` bytes for what is not planned.
uint64_t marginOf(uint64_t left) { return (uint64_t(16) << 20) + left / 64; }

#if PLATFORM_LINUX

// Blocks below a MiB are counted but not checked, up to 4 MiB of them in
// all: the margin holds that many, and a short run never reads its cgroups.
// The printer's buffers alone may be some tens of such blocks.
constexpr size_t checkedFrom = size_t(1) << 20;
constexpr uint64_t mostUnchecked = uint64_t(4) << 20;
std::atomic<uint64_t> unchecked{0};

// Buffers whose pages are left for their text to write, up to 8 MiB of them
// in all: a short run's printer takes some MiB of room for text it mostly
// doesn't write, and writing every page of it would take longer than the run.
constexpr uint64_t mostUnwritten = uint64_t(8) << 20;
std::atomic<uint64_t> unwritten{0};

// What another run of this program in the cgroup may still take without a
// plan (its threads' stacks, its small blocks, its buffers' pages not yet
// written), held back for it.
constexpr uint64_t reservePerRun = uint64_t(24) << 20;

// The pages of files kept in memory that this process has written.
std::atomic<uint64_t> filed{0};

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

// A process's name, the line of its /proc/PID/comm; false, with the name
// empty, where it can't be read (a process that has just ended).
constexpr size_t programRoom = 64;
bool nameOfProcess(const char *comm, char (&name)[programRoom]) {
    name[0] = '\0';
    FILE *file = fopen(comm, "re");
    if (!file) return false;
    const bool read = fgets(name, sizeof name, file) != nullptr;
    fclose(file);
    if (!read) name[0] = '\0';
    return read;
}

struct LimitedCgroups {
    LimitedCgroup cgroups[mostLimited];
    size_t count = 0;
    char program[programRoom] = {}; // this process's name
    bool swap = false;              // whether the system had swap free when they were found
};

LimitedCgroups limited;

void findLimited() {
    const uint64_t swapFree = swapFreeIn("/proc/meminfo");
    limited.swap = swapFree > 0;
    auto keep = [&](const char *dir, bool v2) {
        if (limited.count == mostLimited || memoryLeftIn(dir, v2, swapFree).left == noMemoryLimit) return;
        LimitedCgroup &cgroup = limited.cgroups[limited.count];
        if (snprintf(cgroup.dir, sizeof cgroup.dir, "%s", dir) >= int(sizeof cgroup.dir)) return;
        cgroup.v2 = v2;
        cgroup.fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ++limited.count;
    };
    visitCgroups("/proc/self/cgroup", "/sys/fs/cgroup", "memory", keep);
    // A block let go is then unmapped, where the C library would keep it
    // for the next: its pages would stay charged, and a new block's pages,
    // written in full at once, would be charged beside them.
    if (limited.count > 0) mapLargeBlocksApart();
    nameOfProcess("/proc/self/comm", limited.program);
}

const LimitedCgroups &limitedCgroups() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, findLimited);
    return limited;
}

// What the limits leave now: the least of them, and what is held in that
// cgroup, the one at `binding`.
MemoryLeft leftNow(const LimitedCgroups &cgroups, size_t &binding) {
    const uint64_t swapFree = cgroups.swap ? swapFreeIn("/proc/meminfo") : 0;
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

// How long a plan may wait for others' memory to come back: long enough for
// runs that have just ended to give back their pages, short enough that a
// run that can't fit says so soon; and how long all of a run's plans may.
constexpr long waitNanoseconds = 5 * 1000 * 1000;
constexpr int mostWaitsOfAPlan = 50, mostWaits = 200; // 250 ms, 1 s
std::atomic<int> waits{0};

// The memory this process holds that Linux can't take back without a swap:
// its resident pages less those of files. 0 where it can't be read.
uint64_t heldByThisProcess() {
    FILE *file = fopen("/proc/self/statm", "re");
    if (!file) return 0;
    unsigned long long size = 0, resident = 0, shared = 0;
    const bool read = fscanf(file, "%llu %llu %llu", &size, &resident, &shared) == 3;
    fclose(file);
    return read ? bytesLess(resident, shared) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

// When the process `pid` started (in clock ticks after the boot, field 22
// of /proc/pid/stat), or UINT64_MAX where it can't be read (a process that
// has just ended). The name in field 2, in parentheses, may hold any byte.
uint64_t startOf(long pid) {
    char path[64], line[1024];
    snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    FILE *stat = fopen(path, "re");
    if (!stat) return UINT64_MAX;
    const bool read = fgets(line, sizeof line, stat) != nullptr;
    fclose(stat);
    const char *fields = read ? strrchr(line, ')') : nullptr;
    unsigned long long start = 0;
    // After the name: state, then fields 4 to 21, then the start.
    return fields && sscanf(fields + 1, " %*c" " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                            &start) == 1
               ? start
               : UINT64_MAX;
}

bool runsProgram(long pid, const char *program) {
    char path[64], name[programRoom];
    snprintf(path, sizeof path, "/proc/%ld/comm", pid);
    return nameOfProcess(path, name) && program[0] && strcmp(name, program) == 0;
}

// The other processes of a cgroup: how many, how many run this program, and
// whether one of those started before this one. Of runs that are refused at
// once, only the one that started first waits for the others' memory; the
// others end, and give it back.
struct OtherProcesses {
    size_t count = 0, ofThisProgram = 0;
    bool oneStartedFirst = false;
};

// The others of the cgroup at `dir`, only counted unless `closely`.
OtherProcesses otherProcessesIn(const char *dir, const char *program, bool closely) {
    OtherProcesses others;
    char path[pathRoom];
    if (snprintf(path, sizeof path, "%s/cgroup.procs", dir) >= int(sizeof path)) return others;
    FILE *procs = fopen(path, "re");
    if (!procs) return others;
    const long self = long(getpid());
    const uint64_t started = closely ? startOf(self) : 0;
    for (long pid; fscanf(procs, "%ld", &pid) == 1;) {
        if (pid == self) continue;
        ++others.count;
        if (!closely || !runsProgram(pid, program)) continue;
        ++others.ofThisProgram;
        const uint64_t theirs = startOf(pid);
        others.oneStartedFirst = others.oneStartedFirst || theirs < started || (theirs == started && pid < self);
    }
    fclose(procs);
    return others;
}

// What a plan may take now: what is left less the margin for what the
// process takes without a plan, of which what it has taken already (its
// resident pages beyond its plans: its threads' stacks, its small blocks)
// is charged, and so no longer held back. The margin is that of what would
// be left were the process to hold nothing, as at its start.
uint64_t budgetNow(uint64_t left, uint64_t held) {
    if (left == noMemoryLimit) return noMemoryLimit;
    const uint64_t margin = marginOf(bytesPlus(left, held));
    return bytesLess(left, bytesLess(margin, bytesLess(held, planned.load(std::memory_order_relaxed))));
}

// Whether the memory held in the cgroup by others than this process would,
// if it came back, make room for `bytes`. What the cgroup holds beside its
// processes' pages (the tables that map them, the kernel's own, the charges
// its CPUs keep at hand) is not theirs to give back.
bool othersWouldMakeRoom(const MemoryLeft &now, uint64_t held, size_t bytes) {
    constexpr uint64_t notProcesses = uint64_t(8) << 20;
    const uint64_t ours = held + filed.load(std::memory_order_relaxed) + notProcesses;
    return budgetNow(bytesPlus(now.left, bytesLess(now.held, ours)), held) >= bytes;
}

bool planUnderLimits(const LimitedCgroups &cgroups, size_t bytes, PagesOf pages, MemoryCharge charge, void *context) {
    pthread_mutex_lock(&planning);
    bool granted = false, fits = false;
    for (int waitsHere = 0;; ++waitsHere) {
        bool locked[mostLimited];
        lockCgroups(cgroups, locked);
        size_t binding;
        const MemoryLeft now = leftNow(cgroups, binding);
        const uint64_t held = heldByThisProcess(), room = budgetNow(now.left, held);
        // Each other run of this program is held a reserve; where the room
        // holds one for every process there, they needn't be told apart.
        const char *dir = cgroups.cgroups[binding].dir;
        OtherProcesses others = otherProcessesIn(dir, cgroups.program, false);
        if (room < bytes || room - bytes < others.count * reservePerRun)
            others = otherProcessesIn(dir, cgroups.program, true);
        fits = room >= bytes && room - bytes >= others.ofThisProgram * reservePerRun;
        const bool write = !fits || pages != PagesOf::buffer ||
                           unwritten.fetch_add(bytes, std::memory_order_relaxed) + bytes > mostUnwritten;
        if (fits && (granted = charge(context, write)))
            (pages == PagesOf::file ? filed : planned).fetch_add(bytes, std::memory_order_relaxed);
        unlockCgroups(cgroups, locked);
        if (fits || !othersWouldMakeRoom(now, held, bytes) || others.oneStartedFirst || waitsHere == mostWaitsOfAPlan ||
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
    return bytesLess(left, marginOf(left));
}

bool takeMemoryFor(size_t bytes, PagesOf pages, MemoryCharge charge, void *context) {
#if PLATFORM_LINUX
    const bool small = bytes < checkedFrom && pages != PagesOf::file;
    if (!small || unchecked.fetch_add(bytes, std::memory_order_relaxed) + bytes > mostUnchecked) {
        const LimitedCgroups &cgroups = limitedCgroups();
        if (cgroups.count > 0) return planUnderLimits(cgroups, bytes, pages, charge, context);
    }
#endif
    if (!charge(context, false)) return false;
    if (pages != PagesOf::file) planned.fetch_add(bytes, std::memory_order_relaxed);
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

bool underMemoryLimit() {
#if PLATFORM_LINUX
    return limitedCgroups().count > 0;
#else
    return false;
#endif
}
