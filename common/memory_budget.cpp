#include "memory_budget.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <new>
#include <utility>

#include "cgroups.h"
#include "memory_blocks.h"
#include "memory_budget_test_hooks.h"
#include "platform/system.h"
#include "sleep_for.h"
#include "small_file.h"
#include "workers.h"

std::atomic<void (*)()> pageWriterHook{nullptr};

namespace {

// Blocks below a MiB are counted but not checked, up to mostUnchecked of
// them in all: a short run never reads its cgroups. The printer's buffers
// alone may be some tens of such blocks.
constexpr size_t checkedFrom = size_t(1) << 20;

// How long a run may wait for the cgroups' lock in all, over all its plans:
// a plan takes some milliseconds under it, so that runs waiting in turn
// have it long before; one that is held longer is held by a process that is
// stopped, or that never lets go.
constexpr long lockMilliseconds = 1000;

// How long a plan may wait for others' memory to come back: long enough for
// runs that have just ended to give back their pages, short enough that a
// run that can't fit says so soon; and how long all of a run's plans may.
constexpr long waitNanoseconds = 5 * 1000 * 1000;
constexpr int mostWaitsOfAPlan = 50, mostWaits = 200; // 250 ms, 1 s

// What a cgroup holds beside its processes' pages (the tables that map
// them, the kernel's own, the charges its CPUs keep at hand), which is not
// theirs to give back.
constexpr uint64_t notProcesses = uint64_t(8) << 20;

// The deepest cgroups below the limited one whose processes are counted.
constexpr int deepestBelow = 8;

long millisecondsNow() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return long(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// One of the files of process `pid` in /proc; false, with `text` empty,
// where it can't be read (a process that has just ended).
bool readProcessFile(const char *proc, long pid, const char *name, char *text, size_t room) {
    char dir[pathRoom];
    snprintf(dir, sizeof dir, "%s/%ld", proc, pid);
    return readSmallFileIn(dir, name, text, room);
}

// A process's name, the line of its /proc/PID/comm.
bool nameOfProcess(const char *proc, long pid, char (&name)[programNameRoom]) {
    return readProcessFile(proc, pid, "comm", name, sizeof name) && name[0];
}

// When the process `pid` started (in clock ticks after the boot, field 22
// of /proc/pid/stat), or UINT64_MAX where it can't be read (a process that
// has just ended). The name in field 2, in parentheses, may hold any byte.
uint64_t startOf(const char *proc, long pid) {
    char line[1024];
    const char *fields = readProcessFile(proc, pid, "stat", line, sizeof line) ? strrchr(line, ')') : nullptr;
    unsigned long long start = 0;
    // After the name: state, then fields 4 to 21, then the start.
    return fields && sscanf(fields + 1, " %*c" " %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %*s %llu",
                            &start) == 1
               ? start
               : UINT64_MAX;
}

} // namespace

// The other processes of a cgroup and those below it (where runs in sibling
// cgroups under a limited parent are): how many, how many run this program,
// and whether one of those started before this one. Of runs that are refused
// at once, only the one that started first waits for the others' memory; the
// others end, and give it back.
struct MemoryPlanner::OtherRuns {
    size_t count = 0, ofThisProgram = 0;
    bool oneStartedFirst = false;
};

MemoryPlanner::MemoryPlanner(const SystemFiles &files) : files_(files), lockMillisecondsLeft_(lockMilliseconds) {
    snprintf(meminfoPath_, sizeof meminfoPath_, "%s", files.meminfo);
    snprintf(proc_, sizeof proc_, "%s", files.proc);
    files_.meminfo = meminfoPath_;
    files_.proc = proc_;
}

MemoryPlanner::~MemoryPlanner() {
    if (writerRuns_) {
        pthread_mutex_lock(&writing_);
        stopping_ = true;
        pthread_cond_broadcast(&queueChanged_);
        pthread_mutex_unlock(&writing_);
        pthread_join(writer_, nullptr);
    }
    for (size_t i = 0; i < count_; ++i) {
        closeMemoryFiles(cgroups_[i].files);
        for (int fd : {cgroups_[i].procs, cgroups_[i].fd})
            if (fd >= 0) close(fd);
    }
    for (int fd : {meminfo_, statm_})
        if (fd >= 0) close(fd);
}

// The process's cgroups that set a memory limit, found once: their
// directories, in the order the walk visits them (up from the process's own),
// each open for its lock, with the files each plan reads.
void MemoryPlanner::findLimited() {
    // A cgroup that sets no limit of its own is read no further, but for the
    // lowest of v1's, whose memory.stat says whether one above it sets one.
    // The system's swap is read at the first that sets one.
    bool lowestSeen = false, swapRead = false;
    auto keep = [&](const char *dir, bool v2) {
        const bool lowest = !v2 && !std::exchange(lowestSeen, true);
        if (count_ == mostLimitedCgroups || !setsMemoryLimit(dir, v2, lowest)) return;
        if (!std::exchange(swapRead, true)) {
            meminfo_ = open(files_.meminfo, O_RDONLY | O_CLOEXEC);
            swap_ = swapIn(meminfo_).total > 0;
            if (!swap_ && meminfo_ >= 0) close(meminfo_), meminfo_ = -1; // read again only for the swap
        }
        MemoryFiles files = openMemoryFiles(dir, v2, swap_);
        if (memoryLeftIn(files, 0, false).left == noMemoryLimit ||
            snprintf(cgroups_[count_].dir, pathRoom, "%s", dir) >= int(pathRoom)) {
            closeMemoryFiles(files);
            return;
        }
        LimitedCgroup &cgroup = cgroups_[count_];
        cgroup.files = files;
        cgroup.procs = openSmallFileIn(dir, "cgroup.procs");
        cgroup.fd = open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ++count_;
    };
    visitCgroups(files_.selfCgroup, files_.cgroupRoot, "memory", keep);
    if (count_ == 0) {
        if (meminfo_ >= 0) close(meminfo_), meminfo_ = -1;
        return;
    }
    nameOfProcess(files_.proc, files_.pid, program_);
    char dir[pathRoom];
    snprintf(dir, sizeof dir, "%s/%ld", files_.proc, files_.pid);
    statm_ = openSmallFileIn(dir, "statm");
}

bool MemoryPlanner::limited() {
    if (!found_.load(std::memory_order_acquire)) {
        pthread_mutex_lock(&planning_);
        if (!found_.load(std::memory_order_relaxed)) {
            findLimited();
            // The writer starts before any lock is taken.
            writerRuns_ = count_ > 0 && startJoinableThread(writer_, writePagesQueued, this);
        }
        found_.store(true, std::memory_order_release);
        pthread_mutex_unlock(&planning_);
    }
    return count_ > 0;
}

bool MemoryPlanner::withoutLock() { return withoutLock_.load(std::memory_order_relaxed); }

// What the limits leave now: the least of them, and what is held in that
// cgroup, the one at `binding`; the file pages in use counted as free only
// with `filePages`.
MemoryLeft MemoryPlanner::leftNow(size_t &binding, bool filePages) const {
    const uint64_t swapFree = swap_ ? swapIn(meminfo_).free : 0;
    MemoryLeft least;
    binding = 0;
    for (size_t i = 0; i < count_; ++i) {
        const MemoryLeft found = memoryLeftIn(cgroups_[i].files, swapFree, filePages);
        if (found.left <= least.left) least = found, binding = i;
    }
    return least;
}

// The memory this process holds that Linux can't take back without a swap:
// its resident pages less those of files. 0 where it can't be read.
uint64_t MemoryPlanner::heldNow() const {
    char line[256];
    unsigned long long size = 0, resident = 0, shared = 0;
    if (!readSmallFileAt(statm_, line, sizeof line) || sscanf(line, "%llu %llu %llu", &size, &resident, &shared) != 3)
        return 0;
    return bytesLess(resident, shared) * uint64_t(sysconf(_SC_PAGESIZE));
}

// What a plan may take now: what is left less the pages planned but not yet
// charged, less the margin for what the process takes without a plan. What
// it has so taken already is charged, and no longer held back: its resident
// pages beyond its plans (its threads' stacks, its small blocks), less the
// freed blocks that the C library keeps for the blocks to come, which are
// nothing the margin is for. The margin is that of what is left: the tables
// that map the pages the process holds are charged already.
//
// `uncharged` is read before what is left, so that pages the writer charges
// meanwhile count twice rather than not at all; what is planned is read
// before what the heap has free, so that a block freed meanwhile does too.
uint64_t MemoryPlanner::budgetNow(uint64_t left, uint64_t held, uint64_t uncharged) const {
    if (left == noMemoryLimit) return noMemoryLimit;
    const uint64_t margin = marginOf(left);
    const uint64_t planned = planned_.load(std::memory_order_acquire);
    const uint64_t takenUnplanned = bytesLess(held, bytesPlus(planned, bytesFreeInHeap()));
    return bytesLess(bytesLess(left, uncharged), bytesLess(margin, takenUnplanned));
}

// The others of the cgroup at `dir` and below, only counted unless `closely`.
MemoryPlanner::OtherRuns MemoryPlanner::othersIn(const LimitedCgroup &cgroup, bool closely) {
    OtherRuns others;
    const uint64_t started = closely ? startOf(files_.proc, files_.pid) : 0;
    auto countIn = [&](const char *cgroup, int procsFd) {
        char *procs = procs_;
        if (!(procsFd >= 0 ? readSmallFileAt(procsFd, procs, sizeof procs_)
                           : readSmallFileIn(cgroup, "cgroup.procs", procs, sizeof procs_)))
            return;
        for (char *end; *procs; procs = end) {
            const long pid = strtol(procs, &end, 10);
            if (end == procs) break;
            char name[programNameRoom];
            if (pid == files_.pid) continue;
            ++others.count;
            if (!closely || !nameOfProcess(files_.proc, pid, name) || !program_[0] || strcmp(name, program_) != 0)
                continue;
            ++others.ofThisProgram;
            const uint64_t theirs = startOf(files_.proc, pid);
            others.oneStartedFirst =
                others.oneStartedFirst || theirs < started || (theirs == started && pid < files_.pid);
        }
    };
    struct Walk {
        decltype(countIn) &count;
        int procs, dir; // the first cgroup's cgroup.procs and directory, kept open
        void operator()(const char *cgroup, int depth) const {
            count(cgroup, depth == 0 ? procs : -1);
            // A directory's links are its own two and one from each below
            // it: a cgroup with none below is not read.
            struct stat self;
            if (depth == deepestBelow ||
                ((depth == 0 && dir >= 0 ? fstat(dir, &self) : stat(cgroup, &self)) == 0 && self.st_nlink == 2))
                return;
            DIR *below = opendir(cgroup);
            if (!below) return;
            while (const dirent *entry = readdir(below)) {
                char path[pathRoom];
                struct stat info;
                if (entry->d_name[0] == '.' ||
                    snprintf(path, sizeof path, "%s/%s", cgroup, entry->d_name) >= int(sizeof path) ||
                    stat(path, &info) != 0 || !S_ISDIR(info.st_mode))
                    continue;
                (*this)(path, depth + 1);
            }
            closedir(below);
        }
    };
    Walk{countIn, cgroup.procs, cgroup.fd}(cgroup.dir, 0);
    return others;
}

// The cgroups' locks, taken from the top down, so that runs in cgroups that
// share a parent take the parent's first and never wait for each other in
// turn; given back with unlockAll. False, with none held, once the run has
// waited for them as long as it may in all: it plans without them from then
// on. Under planning_, while no pages queued hold them.
bool MemoryPlanner::lockAll() {
    if (withoutLock_.load(std::memory_order_relaxed)) return false;
    for (size_t i = count_; i-- > 0;) {
        if (cgroups_[i].fd < 0) continue;
        const long start = millisecondsNow();
        held_[i] = lockDirectoryWithin(cgroups_[i].fd, lockMillisecondsLeft_);
        lockMillisecondsLeft_ -= millisecondsNow() - start;
        if (!held_[i]) {
            unlockAll();
            withoutLock_.store(true, std::memory_order_relaxed);
            return false;
        }
    }
    return true;
}

void MemoryPlanner::unlockAll() {
    for (size_t i = 0; i < count_; ++i)
        if (held_[i]) unlockDirectory(cgroups_[i].fd), held_[i] = false;
}

// The locks for a plan: taken, or still held for pages queued. Whether they
// are had. Under planning_.
bool MemoryPlanner::holdLocks() {
    pthread_mutex_lock(&writing_);
    const bool held = lockUsers_ > 0;
    if (held) ++lockUsers_;
    pthread_mutex_unlock(&writing_);
    if (held) return true;
    if (!lockAll()) return false;
    pthread_mutex_lock(&writing_);
    ++lockUsers_;
    pthread_mutex_unlock(&writing_);
    return true;
}

void MemoryPlanner::letGoOfLocks() {
    pthread_mutex_lock(&writing_);
    if (lockUsers_ > 0 && --lockUsers_ == 0) unlockAll();
    pthread_mutex_unlock(&writing_);
}

// Has a plan's new pages charged before the locks are let go: queued for
// the writer, or faulted in here where there is none, or its queue is full.
void MemoryPlanner::chargePages(NewPages fresh) {
    pthread_mutex_lock(&writing_);
    const bool queue = writerRuns_ && queued_ < mostPagesQueued;
    if (queue) {
        queue_[(firstQueued_ + queued_) % mostPagesQueued] = fresh;
        // The queue holds the locks from its first pages to its last.
        if (queued_++ == 0 && lockUsers_ > 0) ++lockUsers_;
        uncharged_.fetch_add(fresh.bytes, std::memory_order_release);
        pthread_cond_broadcast(&queueChanged_);
    }
    pthread_mutex_unlock(&writing_);
    if (!queue) writeEachPage(fresh.from, 0, fresh.bytes, false);
}

void *MemoryPlanner::writePagesQueued(void *context) {
    MemoryPlanner &planner = *static_cast<MemoryPlanner *>(context);
    pthread_mutex_lock(&planner.writing_);
    for (;;) {
        while (planner.queued_ == 0 && !planner.stopping_) pthread_cond_wait(&planner.queueChanged_, &planner.writing_);
        if (planner.queued_ == 0) break;
        const NewPages fresh = planner.queue_[planner.firstQueued_];
        const bool stopping = planner.stopping_;
        pthread_mutex_unlock(&planner.writing_);
        if (void (*hook)() = pageWriterHook.load(std::memory_order_relaxed)) hook();
        // A planner being destroyed (a test's) lets go: the blocks it
        // planned are gone with it.
        if (!stopping) writeEachPage(fresh.from, 0, fresh.bytes, true);
        pthread_mutex_lock(&planner.writing_);
        planner.firstQueued_ = (planner.firstQueued_ + 1) % mostPagesQueued;
        planner.uncharged_.fetch_sub(fresh.bytes, std::memory_order_release);
        if (--planner.queued_ == 0 && planner.lockUsers_ > 0 && --planner.lockUsers_ == 0) planner.unlockAll();
        pthread_cond_broadcast(&planner.queueChanged_);
    }
    pthread_mutex_unlock(&planner.writing_);
    return nullptr;
}

// A child of a fork has only the thread that forked, and shares the
// parent's open files, whose locks are theirs, not a process's: it opens
// its cgroups' directories anew, so that it locks them against the parent
// and can't let go of the parent's locks, and its own statm. The parent's
// writer and queue stay the parent's; the child's plans write their pages
// themselves.
void MemoryPlanner::startOverInChild() {
    pthread_mutex_init(&planning_, nullptr);
    pthread_mutex_init(&writing_, nullptr);
    pthread_cond_init(&queueChanged_, nullptr);
    writerRuns_ = false;
    queued_ = 0;
    lockUsers_ = 0;
    for (bool &held : held_) held = false;
    uncharged_.store(0, std::memory_order_relaxed);
    for (size_t i = 0; i < count_; ++i) {
        if (cgroups_[i].fd < 0) continue;
        const int own = open(cgroups_[i].dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (own >= 0 && dup2(own, cgroups_[i].fd) >= 0) fcntl(cgroups_[i].fd, F_SETFD, FD_CLOEXEC);
        else close(cgroups_[i].fd), cgroups_[i].fd = -1;
        if (own >= 0) close(own);
    }
    files_.pid = long(getpid());
    if (statm_ >= 0) {
        close(statm_);
        char dir[pathRoom];
        snprintf(dir, sizeof dir, "%s/%ld", files_.proc, files_.pid);
        statm_ = openSmallFileIn(dir, "statm");
    }
}

void MemoryPlanner::waitUntilCharged() {
    pthread_mutex_lock(&writing_);
    while (queued_ > 0) pthread_cond_wait(&queueChanged_, &writing_);
    pthread_mutex_unlock(&writing_);
}

void MemoryPlanner::waitUntilWritten(const void *block, size_t bytes) {
    if (uncharged() == 0) return;
    const uintptr_t from = uintptr_t(block), to = from + bytes;
    auto queueHolds = [&] {
        for (size_t i = 0; i < queued_; ++i) {
            const NewPages &pages = queue_[(firstQueued_ + i) % mostPagesQueued];
            if (uintptr_t(pages.from) < to && from < uintptr_t(pages.from) + pages.bytes) return true;
        }
        return false;
    };
    pthread_mutex_lock(&writing_);
    while (queueHolds()) pthread_cond_wait(&queueChanged_, &writing_);
    pthread_mutex_unlock(&writing_);
}

bool MemoryPlanner::planUnderLimits(size_t bytes, PagesOf pages, MemoryCharge charge, void *context) {
    pthread_mutex_lock(&planning_);
    bool granted = false, fits = false, trimmed = false;
    for (int waitsHere = 0;; ++waitsHere) {
        const bool locked = holdLocks();
        size_t binding;
        const uint64_t uncharged = this->uncharged();
        MemoryLeft now;
        uint64_t heldHere, room;
        OtherRuns others;
        // The file pages in use are read only where the plan doesn't fit
        // without them.
        for (bool filePages = false;; filePages = true) {
            now = leftNow(binding, filePages);
            heldHere = heldNow();
            room = budgetNow(now.left, heldHere, uncharged);
            // Each other run of this program is held the allowance; where the
            // room holds one for every process there, they needn't be told
            // apart, and otherwise are once the file pages are counted.
            const LimitedCgroup &cgroup = cgroups_[binding];
            others = othersIn(cgroup, !locked);
            const bool roomForAll = room >= bytes && room - bytes >= others.count * unplannedAllowance;
            if (locked && !roomForAll && !filePages) continue;
            if (locked && !roomForAll) others = othersIn(cgroup, true);
            const uint64_t reserve = others.ofThisProgram * unplannedAllowance;
            // Without the lock, the others' plans of this moment may not be
            // charged yet: each run that gave up with this one takes at most
            // its share of the room, so that all of them together fit.
            const uint64_t runs = locked ? 1 : others.ofThisProgram + 1;
            fits = room >= reserve && bytes <= (room - reserve) / runs;
            if (fits || filePages) break;
        }
        const bool write = !fits || pages != PagesOf::buffer ||
                           unwritten_.fetch_add(bytes, std::memory_order_relaxed) + bytes > mostUnwritten;
        NewPages fresh;
        if (fits && (granted = charge(context, write, fresh))) {
            (pages == PagesOf::file ? filed_ : planned_).fetch_add(bytes, std::memory_order_relaxed);
            if (write && fresh.bytes > 0) chargePages(fresh);
        }
        letGoOfLocks();
        if (fits) break;
        // Pages still being faulted in are counted both as used and as not
        // yet charged: once they are charged, the room is known.
        if (uncharged > 0) {
            waitUntilCharged();
            continue;
        }
        // The C library keeps the pages of blocks freed for the blocks to
        // come: charged, and planned for nothing. Where they would make the
        // room, they are given back.
        const uint64_t freeInHeap = trimmed ? 0 : bytesFreeInHeap();
        if (freeInHeap > 0 && bytes <= bytesPlus(room, freeInHeap)) {
            trimFreedBlocks();
            trimmed = true;
            continue;
        }
        if (others.oneStartedFirst || waitsHere == mostWaitsOfAPlan) break;
        // Whether the memory held in the cgroup by others than this process
        // would, if it came back, make room for the bytes.
        const uint64_t ours = heldHere + filed_.load(std::memory_order_relaxed) + notProcesses;
        if (budgetNow(bytesPlus(now.left, bytesLess(now.held, ours)), heldHere, uncharged) < bytes ||
            waits_.fetch_add(1, std::memory_order_relaxed) >= mostWaits)
            break;
        sleepForNanoseconds(waitNanoseconds);
    }
    pthread_mutex_unlock(&planning_);
    return granted;
}

bool MemoryPlanner::take(size_t bytes, PagesOf pages, MemoryCharge charge, void *context) {
    asked_.fetch_add(1, std::memory_order_relaxed);
    const bool small = bytes < checkedFrom && pages != PagesOf::file;
    if ((!small || unchecked_.fetch_add(bytes, std::memory_order_relaxed) + bytes > mostUnchecked) && limited())
        return planUnderLimits(bytes, pages, charge, context);
    NewPages fresh;
    if (!charge(context, false, fresh)) return false;
    if (pages != PagesOf::file) planned_.fetch_add(bytes, std::memory_order_relaxed);
    return true;
}

uint64_t MemoryPlanner::unwrittenLeft() const {
    return bytesLess(mostUnwritten, unwritten_.load(std::memory_order_relaxed));
}

void MemoryPlanner::giveBack(size_t bytes) { planned_.fetch_sub(bytes, std::memory_order_release); }

uint64_t MemoryPlanner::room(uint64_t enough) {
    if (!limited()) return noMemoryLimit;
    size_t binding;
    const uint64_t uncharged = this->uncharged();
    const uint64_t without = budgetNow(leftNow(binding, false).left, heldNow(), uncharged);
    return without >= enough ? without : budgetNow(leftNow(binding, true).left, heldNow(), uncharged);
}

namespace {

// The process's planner, made at its first use and never destroyed: its
// directories stay open for the locks to the end.
alignas(MemoryPlanner) unsigned char processPlannerRoom[sizeof(MemoryPlanner)];
MemoryPlanner *processPlanner = nullptr;
pthread_once_t processPlannerMade = PTHREAD_ONCE_INIT;

void makeProcessPlanner() {
    // Where the system has no cgroups, no file names them.
    processPlanner = new (processPlannerRoom) MemoryPlanner(
        {cgroupsExist ? "/proc/self/cgroup" : "", "/sys/fs/cgroup", "/proc/meminfo", "/proc", long(getpid())});
    pthread_atfork(nullptr, nullptr, [] { processPlanner->startOverInChild(); });
}

} // namespace

MemoryPlanner &processMemoryPlanner() {
    pthread_once(&processPlannerMade, makeProcessPlanner);
    return *processPlanner;
}

uint64_t memoryRoom(uint64_t enough) { return processMemoryPlanner().room(enough); }
