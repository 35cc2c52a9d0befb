// How much memory this process may still take, and its large blocks planned
// against that before their pages are touched.
//
// Under a memory cgroup (a container's limit: docker run -m, Kubernetes,
// systemd's MemoryMax=) an allocation never fails; Linux kills the process
// once it touches more pages than the limit leaves. Planned here, a block
// that can't fit is refused as an allocation that fails, so the program ends
// with its own message, or goes on with fewer workers and smaller buffers.
//
// Several of our runs may share one limit. Each block is planned against
// what the limits leave at that moment, and its pages are charged before
// another run plans: runs in the same cgroups take turns on a lock of their
// cgroups' directories, and a run charges what it planned while it holds the
// lock. A run that can't have the lock within about a second in all (its
// holder stopped, or a program that never lets go) plans without it from
// then on, taking no more than its share of the room. What other programs
// take can't be planned for.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "memory_left.h"
#include "small_file.h"

// What a run takes that it doesn't plan: the small blocks it counts but
// doesn't check (mostUnchecked), the pages of its buffers left for their
// text to write (mostUnwritten), and its program, its threads' stacks and
// the C library's own (a run that plans nothing is charged 2 MiB or less on
// 15 CPUs, held below programAndStacks by a test). Each other run of the
// program in the cgroup is held this much back, and a run holds it back for
// itself as its margin, less what it has taken already.
constexpr uint64_t mostUnchecked = uint64_t(4) << 20, mostUnwritten = uint64_t(8) << 20;
constexpr uint64_t programAndStacks = uint64_t(4) << 20;
constexpr uint64_t unplannedAllowance = mostUnchecked + mostUnwritten + programAndStacks;

// The margin a run holds back of `left` bytes that the limits leave: the
// allowance, and 1/64 of `left` for the tables that map the pages still to
// come and what the kernel takes for the cgroup.
constexpr uint64_t marginOf(uint64_t left) { return unplannedAllowance + left / 64; }

// Whose pages a plan is for: a block of the process's, whose pages it writes
// whole; a buffer of the process's, whose text may fill only its first pages;
// or a file's that stays in memory (output written to tmpfs), which outlives
// the process and is never given back.
enum class PagesOf { block, buffer, file };

// Where the planner reads the system: the process's cgroup file
// (/proc/self/cgroup), where the cgroup file systems are mounted
// (/sys/fs/cgroup), /proc/meminfo (for SwapFree), /proc, and the process's
// id there.
struct SystemFiles {
    const char *selfCgroup;
    const char *cgroupRoot;
    const char *meminfo;
    const char *proc;
    long pid;
};

// The pages a charge took that are new to the process.
struct NewPages {
    char *from = nullptr;
    size_t bytes = 0;
};

// Called with the planned bytes to take them; where `now` is true the
// process is under a limit and the pages the charge takes new must be charged
// before another run plans: it sets `fresh` to them (none for a file's, which
// its write charges), and the planner has them faulted in. It returns whether
// the memory was had. The charge runs while the planner holds its locks: it
// must plan nothing itself.
using MemoryCharge = bool (*)(void *context, bool now, NewPages &fresh);

constexpr size_t mostLimitedCgroups = 16, programNameRoom = 64, mostPagesQueued = 16;

// The plans of one process under the limits of its cgroups, as `files` say
// them; the program's is processMemoryPlanner().
class MemoryPlanner {
  public:
    explicit MemoryPlanner(const SystemFiles &files);
    ~MemoryPlanner();
    MemoryPlanner(const MemoryPlanner &) = delete;
    MemoryPlanner &operator=(const MemoryPlanner &) = delete;

    // Plans `bytes` more and calls charge(context, now, fresh). False, with
    // nothing planned and charge not called, when the bytes don't fit; also
    // when charge returns false, which gives them back. Under a limit a plan
    // of a file's pages, or of a MiB or more, is held against what the limits
    // leave at that moment, less the margin, less the pages of earlier plans
    // not charged yet, less the allowance for each other run of the same
    // program in the limited cgroup and those below it; once the lock is
    // given up on, at most this run's share of that, divided among it and
    // those others. Where it doesn't fit while earlier pages are still being
    // charged, it waits for them and looks again, as it does once it has
    // given back the C library's freed blocks (kept for the blocks to come)
    // where they would make the room. Where others there hold memory that
    // would make room, and no other run of the program started before this
    // one, the plan waits a moment for it: a run that has just ended takes
    // some milliseconds to give its pages back, and of runs refused at once
    // the others end and give theirs. Smaller plans of the process's pages
    // are counted but not checked, up to mostUnchecked of them in all, and
    // the first mostUnwritten bytes of buffers are left for their text to
    // write. Every byte planned for the process is given back with giveBack.
    bool take(size_t bytes, PagesOf pages, MemoryCharge charge, void *context);
    void giveBack(size_t bytes);

    // What a plan of a MiB or more may take now, before the allowance for
    // other runs is held back: noMemoryLimit without a limit. Where `enough`
    // fits without the file pages in use counted as free, they are not read,
    // and less may be said than there is.
    uint64_t room(uint64_t enough = noMemoryLimit);

    // Whether the process's cgroups set it a memory limit (read once).
    bool limited();

    // Whether the planner has given up on the cgroups' lock, and plans
    // without it for the rest of the run.
    bool withoutLock();

    // How many plans it has been asked: none may come from a charge, which
    // runs under the planner's locks.
    uint64_t plansAsked() const { return asked_.load(std::memory_order_relaxed); }

    // The bytes of plans whose new pages are still being faulted in, and a
    // wait until there are none; and a wait until none of them lie in
    // [block, block + bytes): a block planned is freed, or moved, only once
    // its pages are charged.
    uint64_t uncharged() const { return uncharged_.load(std::memory_order_acquire); }
    void waitUntilCharged();
    void waitUntilWritten(const void *block, size_t bytes);

    // In the child of a fork, which has only the thread that forked.
    void startOverInChild();

    // What of mostUnwritten the run's buffers may still leave unwritten.
    uint64_t unwrittenLeft() const;

  private:
    struct LimitedCgroup {
        char dir[pathRoom];
        MemoryFiles files;
        int procs; // its cgroup.procs
        int fd;    // -1 where the directory can't be opened: no lock is had there
    };
    struct OtherRuns;

    void findLimited();
    MemoryLeft leftNow(size_t &binding, bool filePages) const;
    uint64_t heldNow() const;
    uint64_t budgetNow(uint64_t left, uint64_t held, uint64_t uncharged) const;
    OtherRuns othersIn(const LimitedCgroup &cgroup, bool closely);
    bool lockAll();
    void unlockAll();
    bool holdLocks();
    void letGoOfLocks();
    void chargePages(NewPages fresh);
    static void *writePagesQueued(void *planner);
    bool planUnderLimits(size_t bytes, PagesOf pages, MemoryCharge charge, void *context);

    SystemFiles files_;
    char meminfoPath_[pathRoom], proc_[pathRoom];
    int meminfo_ = -1, statm_ = -1; // kept open from the first plan, as the cgroups' files are

    std::atomic<bool> found_{false};
    LimitedCgroup cgroups_[mostLimitedCgroups];
    size_t count_ = 0;
    char program_[programNameRoom] = {}; // this process's name
    bool swap_ = false;                  // whether the system had swap when the cgroups were found

    std::atomic<uint64_t> planned_{0};   // of the process's pages
    std::atomic<uint64_t> unchecked_{0}; // small plans, not checked
    std::atomic<uint64_t> unwritten_{0}; // buffers' pages left for their text to write
    std::atomic<uint64_t> filed_{0};     // pages of files kept in memory that the process has written
    std::atomic<int> waits_{0};          // of the whole run for others' memory to come back
    std::atomic<uint64_t> asked_{0};
    char procs_[64 << 10]; // a cgroup.procs, read under planning_

    // The threads of this process plan one at a time, since the lock of a
    // directory is the process's, not a thread's; the rest under it.
    pthread_mutex_t planning_ = PTHREAD_MUTEX_INITIALIZER;
    long lockMillisecondsLeft_;
    std::atomic<bool> withoutLock_{false};
    bool held_[mostLimitedCgroups] = {};

    // The new pages of plans are faulted in by a thread of the planner's,
    // while the cgroups' locks stay held: the thread that planned goes on to
    // fill them at once, as it would without a limit, and other runs wait for
    // the locks as they would for its pages. The locks are let go once no
    // plan holds them and every page queued is charged. The writer writes
    // each page with a compare-and-swap of 0 for 0, which keeps what the
    // thread that fills it writes there meanwhile; a block is freed or moved
    // only once its pages are charged (memory_blocks.cpp). Under writing_.
    pthread_mutex_t writing_ = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t queueChanged_ = PTHREAD_COND_INITIALIZER;
    pthread_t writer_;
    bool writerRuns_ = false, stopping_ = false;
    NewPages queue_[mostPagesQueued];
    size_t queued_ = 0, firstQueued_ = 0;
    int lockUsers_ = 0; // the plan under way, and the queue while it holds pages
    std::atomic<uint64_t> uncharged_{0};
};

// The planner of this process, under the limits of its own cgroups, found at
// its first plan of a MiB or more: a short run never reads them.
MemoryPlanner &processMemoryPlanner();

// processMemoryPlanner()'s room.
uint64_t memoryRoom(uint64_t enough = noMemoryLimit);

// take with a lambda as the charge.
template <class Charge> bool takeMemory(MemoryPlanner &planner, size_t bytes, PagesOf pages, const Charge &charge) {
    return planner.take(
        bytes, pages,
        [](void *context, bool now, NewPages &fresh) { return (*static_cast<const Charge *>(context))(now, fresh); },
        const_cast<Charge *>(&charge));
}
template <class Charge> bool takeMemory(size_t bytes, PagesOf pages, const Charge &charge) {
    return takeMemory(processMemoryPlanner(), bytes, pages, charge);
}
