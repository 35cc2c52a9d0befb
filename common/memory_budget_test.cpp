// The memory planner on fixture trees laid out as Linux lays out cgroup v1
// and v2, /proc and /proc/meminfo: the limits it reads, the room it grants,
// the allowance it holds back for other runs, and the lock it plans under.
// The programs under a real limit are tested in
// matrix/memory_limit_test.cpp.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#if __has_include(<sys/inotify.h>)
#define HAVE_INOTIFY 1
#include <sys/inotify.h>
#endif

#include <atomic>
#include <cstdio>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "memory_blocks.h"
#include "memory_budget.h"
#include "memory_budget_test_hooks.h"
#include "platform/system.h"
#include "small_file.h"
#include "temp_dir.h"

namespace {

// The cases use MB for sizes written to cgroup files in bytes and MiB where free swap decides the
// result: 30 MiB is exactly 30720 KiB, while 1000 MB is no whole number of KiB and would come back
// a little smaller.
constexpr uint64_t MB = 1000000, MiB = uint64_t(1) << 20; // /proc/meminfo counts in KiB

using Files = std::vector<std::pair<std::string, std::string>>;

// A system of fixture files: `selfCgroup` as /proc/self/cgroup, `files`
// under its /sys/fs/cgroup, and in its /proc this process (pid 100, a
// matcalc started at tick 5000 and holding nothing) and `processes`, each
// a pid with its name and start.
struct FixtureSystem {
    struct Process {
        long pid;
        const char *name;
        long start;
    };
    FixtureSystem(const std::string &selfCgroup, const Files &files, const std::vector<Process> &processes = {},
                  uint64_t swapFree = 0) {
        self = dir.write("self-cgroup", selfCgroup);
        meminfo = dir.write("meminfo", "MemTotal: 1000 kB\nSwapTotal: 99999999 kB\nSwapFree: " +
                                           std::to_string(swapFree / 1024) + " kB\n");
        mkdir(dir.path("sys").c_str(), 0700);
        for (const auto &[name, text] : files) dir.write("sys/" + name, text);
        addProcess({100, "matcalc", 5000});
        for (const Process &p : processes) addProcess(p);
        root = dir.path("sys"), proc = dir.path("proc");
    }
    void addProcess(const Process &p) {
        const std::string at = "proc/" + std::to_string(p.pid) + "/";
        dir.write(at + "comm", std::string(p.name) + "\n");
        dir.write(at + "statm", "1000 0 0 0 0 0 0\n");
        dir.write(at + "stat", std::to_string(p.pid) + " (" + p.name + ") S 1 1 1 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 " +
                                   std::to_string(p.start) + " 1000 0\n");
    }
    SystemFiles files() const { return {self.c_str(), root.c_str(), meminfo.c_str(), proc.c_str(), 100}; }

    TempDir dir;
    std::string self, meminfo, root, proc;
};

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

TEST(MemoryPlanner, ReadsTheTightestLimitOnTheWayUpWithTheFilePagesAndTheSwap) {
    const std::string v1 = "5:cpu:/other\n4:memory:/jobs/run\n1:name=systemd:/x\n";
    const std::string none = "9223372036854771712\n"; // v1's "no limit"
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
        {"v1: swap full, the limit on memory and swap together binds",
         v1,
         {{"memory/jobs/run/memory.limit_in_bytes", bytes(1000 * MB)},
          {"memory/jobs/run/memory.usage_in_bytes", bytes(800 * MB)},
          {"memory/jobs/run/memory.memsw.limit_in_bytes", bytes(1500 * MB)},
          {"memory/jobs/run/memory.memsw.usage_in_bytes", bytes(1500 * MB)}},
         0,
         0},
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
        FixtureSystem system(c.selfCgroup, c.files, {}, c.swapFree);
        MemoryPlanner planner(system.files());
        EXPECT_EQ(planner.limited(), c.left != noMemoryLimit) << c.name;
        // A run that holds nothing yet is granted all but its margin.
        EXPECT_EQ(planner.room(), c.left == noMemoryLimit ? noMemoryLimit : bytesLess(c.left, marginOf(c.left))) << c.name;
    }
    MemoryPlanner nowhere({"/nonexistent/cgroup", "/nonexistent", "/nonexistent/meminfo", "/nonexistent", 1});
    EXPECT_FALSE(nowhere.limited());
    EXPECT_EQ(nowhere.room(), noMemoryLimit);
}

// A plan of `bytes` on `planner`, counting the charges and whether each
// was told to write its pages.
struct Charges {
    int count = 0, writing = 0;
};
bool plan(MemoryPlanner &planner, uint64_t bytes, Charges &charges, PagesOf pages = PagesOf::block) {
    return takeMemory(planner, size_t(bytes), pages, [&](bool now, NewPages &) {
        ++charges.count;
        charges.writing += now;
        return true;
    });
}

// 640 MiB limits in use for nothing: a run alone may plan all but the
// allowance of 16 MiB for what it takes unplanned and 1/64 of the limit
// (10 MiB), 614 MiB; and each other run of the program in the limited
// cgroup, or in one below it, is held back another allowance. Other programs
// are not.
TEST(MemoryPlanner, GrantsAllButTheAllowanceOfEachRunAndTheMargin) {
    if (!directoryLocksExist) GTEST_SKIP() << "no directory locks here: every plan is made without one";
    ASSERT_EQ(unplannedAllowance, 16 * MiB);
    const std::string limit = std::to_string(640 * MiB) + "\n";
    const Files v2 = {{"cgroup.controllers", "memory\n"},
                      {"run/memory.max", limit},
                      {"run/memory.current", "0\n"},
                      {"run/cgroup.procs", "100\n200\n300\n"}};
    const Files v1 = {{"memory/run/memory.limit_in_bytes", limit},
                      {"memory/run/memory.usage_in_bytes", "0\n"},
                      {"memory/run/cgroup.procs", "300\n100\n200\n"}};
    // The limit on a parent, the runs in sibling cgroups below it: the
    // parent's own list of processes is empty.
    const Files siblings = {{"cgroup.controllers", "memory\n"},
                            {"jobs/memory.max", limit},
                            {"jobs/memory.current", "0\n"},
                            {"jobs/cgroup.procs", ""},
                            {"jobs/a/memory.max", "max\n"},
                            {"jobs/a/cgroup.procs", "100\n"},
                            {"jobs/b/memory.max", "max\n"},
                            {"jobs/b/cgroup.procs", "300\n"},
                            {"jobs/b/deeper/memory.max", "max\n"},
                            {"jobs/b/deeper/cgroup.procs", "200\n"}};
    struct Case {
        const char *name;
        std::string selfCgroup;
        Files files;
        std::vector<FixtureSystem::Process> processes;
        uint64_t most;
    };
    const std::vector<Case> cases = {
        {"v2, alone", "0::/run\n", v2, {{300, "sh", 10}}, 614 * MiB},
        {"v2, beside another run", "0::/run\n", v2, {{200, "matcalc", 6000}, {300, "sh", 10}}, 598 * MiB},
        {"v1, beside another run", "4:memory:/run\n", v1, {{200, "matcalc", 6000}, {300, "sh", 10}}, 598 * MiB},
        {"v2, runs in sibling cgroups under a limited parent",
         "0::/jobs/a\n",
         siblings,
         {{200, "matcalc", 6000}, {300, "matcalc", 7000}},
         582 * MiB},
    };
    for (const Case &c : cases) {
        FixtureSystem system(c.selfCgroup, c.files, c.processes);
        MemoryPlanner planner(system.files());
        Charges charges;
        EXPECT_FALSE(plan(planner, c.most + 1, charges)) << c.name;
        EXPECT_EQ(charges.count, 0) << c.name;
        EXPECT_TRUE(plan(planner, c.most, charges)) << c.name;
        EXPECT_EQ(charges.writing, 1) << c.name << ": a block's pages written as it is planned";
    }
}

// Small plans of the process's pages are counted, not checked, up to
// mostUnchecked in all, and a file's pages are always checked; the first
// mostUnwritten bytes of buffers are left for their text to write. Both are
// within the allowance held back for a run.
TEST(MemoryPlanner, LeavesSmallBlocksUncheckedAndBuffersUnwrittenWithinTheAllowance) {
    EXPECT_LE(mostUnchecked + mostUnwritten, unplannedAllowance);
    const auto inUse = [](uint64_t bytes) {
        return Files{{"cgroup.controllers", "memory\n"},
                     {"run/memory.max", std::to_string(100 * MiB) + "\n"},
                     {"run/memory.current", std::to_string(bytes) + "\n"}};
    };
    FixtureSystem full("0::/run\n", inUse(100 * MiB));
    MemoryPlanner planner(full.files());
    Charges charges;
    for (int i = 0; i < 8; ++i) EXPECT_TRUE(plan(planner, MiB / 2, charges)) << "small block " << i;
    EXPECT_EQ(charges.writing, 0) << "a small block's pages are left to it";
    EXPECT_FALSE(plan(planner, MiB / 2, charges)) << "small blocks past mostUnchecked checked";
    EXPECT_FALSE(plan(planner, 64, charges, PagesOf::file)) << "a file's pages checked";
    FixtureSystem empty("0::/run\n", inUse(0));
    MemoryPlanner buffersPlanner(empty.files());
    Charges buffers;
    for (int i = 0; i < 9; ++i) EXPECT_TRUE(plan(buffersPlanner, MiB, buffers, PagesOf::buffer));
    EXPECT_EQ(buffers.writing, 1) << "the buffers' ninth MiB written";
}

// The file pages in use count as free, since Linux takes them back before
// it kills; memory.stat, which says them and is the slowest of the files to
// read, is read only by a plan that doesn't fit without them. 640 MiB with
// 600 in use, 400 of them file pages: 40 MiB are left without those, 440
// with them, each less its margin.
TEST(MemoryPlanner, CountsTheFilePagesAsFreeReadingThemOnlyWhereAPlanNeedsThem) {
    const std::string v1Stat = fileStat(0, 0) + fileStat(0, 400 * MiB, "total_");
    for (const auto &[name, selfCgroup, stat, files] :
         {std::tuple{"v2", "0::/run\n", "sys/run/memory.stat",
                     Files{{"cgroup.controllers", "memory\n"},
                           {"run/memory.max", bytes(640 * MiB)},
                           {"run/memory.current", bytes(600 * MiB)},
                           {"run/memory.stat", fileStat(0, 400 * MiB)}}},
          std::tuple{"v1", "4:memory:/run\n", "sys/memory/run/memory.stat",
                     Files{{"memory/run/memory.limit_in_bytes", bytes(640 * MiB)},
                           {"memory/run/memory.usage_in_bytes", bytes(600 * MiB)},
                           {"memory/run/memory.stat", v1Stat}}}}) {
        FixtureSystem system(selfCgroup, files);
        MemoryPlanner planner(system.files());
        ASSERT_TRUE(planner.limited()) << name;
#if defined(HAVE_INOTIFY)
        const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        ASSERT_GE(watch, 0);
        EXPECT_GE(inotify_add_watch(watch, system.dir.path(stat).c_str(), IN_ACCESS), 0) << name;
        auto statRead = [&] {
            char event[sizeof(inotify_event) + 256];
            bool read = false;
            while (::read(watch, event, sizeof event) > 0) read = true;
            return read;
        };
#else
        (void)stat;
        auto statRead = [] { return true; }; // no word of reads here: only the plans are held
#endif
        Charges charges;
        EXPECT_TRUE(plan(planner, 8 * MiB, charges)) << name;
        EXPECT_EQ(planner.room(8 * MiB), 40 * MiB - marginOf(40 * MiB)) << name << ": enough without the file pages";
#if defined(HAVE_INOTIFY)
        EXPECT_FALSE(statRead()) << name << ": memory.stat read where the plans fit without it";
#endif
        EXPECT_TRUE(plan(planner, 300 * MiB, charges)) << name << ": the file pages not counted as free";
        EXPECT_TRUE(statRead()) << name;
        EXPECT_EQ(planner.room(), 440 * MiB - marginOf(440 * MiB)) << name;
#if defined(HAVE_INOTIFY)
        close(watch);
#endif
    }
}

// Of runs refused at once, only the one that started first waits for the
// others' memory to come back: the others end, and give theirs. Here the
// others' 600 MiB come back once the plan has read what is in use, the file
// pages last; a run that waits sees them and is granted, one that doesn't is
// refused. The plan is less than half the room, all that a run without the
// cgroups' lock takes beside one other.
TEST(MemoryPlanner, WaitsForMemoryComingBackOnlyWhereItStartedFirst) {
#if !defined(HAVE_INOTIFY)
    GTEST_SKIP() << "the fixture's memory is given back on inotify's word, which this system lacks";
#else
    struct Case {
        const char *name;
        long otherStart; // this run started at tick 5000
        bool granted;
    };
    for (const Case &c : {Case{"the other run started later", 6000, true}, Case{"the other run started first", 4000, false}}) {
        FixtureSystem system("0::/run\n", {{"cgroup.controllers", "memory\n"},
                                            {"run/memory.max", bytes(640 * MiB)},
                                            {"run/memory.current", bytes(600 * MiB)},
                                            {"run/memory.stat", fileStat(0, 0)},
                                            {"run/cgroup.procs", "100\n200\n"}},
                             {{200, "matcalc", c.otherStart}});
        MemoryPlanner planner(system.files());
        ASSERT_TRUE(planner.limited()) << c.name;
        const int watch = inotify_init1(IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, system.dir.path("sys/run/memory.stat").c_str(), IN_ACCESS), 0);
        std::thread givingBack([&] {
            char event[sizeof(inotify_event) + 256];
            if (read(watch, event, sizeof event) > 0) system.dir.write("sys/run/memory.current", "0\n");
        });
        Charges charges;
        EXPECT_EQ(plan(planner, 200 * MiB, charges), c.granted) << c.name;
        givingBack.join();
        close(watch);
    }
#endif
}

// A plan is charged under the lock of the limited cgroup's directory, which
// other runs take to plan.
TEST(MemoryPlanner, ChargesUnderTheCgroupsLock) {
    if (!directoryLocksExist) GTEST_SKIP() << "no directory locks here: every plan is made without one";
    FixtureSystem system("0::/jobs/run\n", {{"cgroup.controllers", "memory\n"},
                                             {"jobs/memory.max", std::to_string(640 * MiB) + "\n"},
                                             {"jobs/memory.current", "0\n"},
                                             {"jobs/run/memory.max", std::to_string(320 * MiB) + "\n"},
                                             {"jobs/run/memory.current", "0\n"}});
    MemoryPlanner planner(system.files());
    int lockedDirectories = 0;
    ASSERT_TRUE(takeMemory(planner, 64 * MiB, PagesOf::block, [&](bool, NewPages &) {
        for (const char *dir : {"sys/jobs", "sys/jobs/run"}) {
            const int other = open(system.dir.path(dir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            lockedDirectories += !lockDirectoryWithin(other, 0);
            close(other);
        }
        return true;
    }));
    EXPECT_EQ(lockedDirectories, 2);
    EXPECT_FALSE(planner.withoutLock());
}

// A lock held for good (by a run that is stopped) is waited for once, about
// a second, and the run plans without it from then on, even once it is
// free: each run that gave up then takes at most its share of the room, so
// that runs that gave up together fit together.
TEST(MemoryPlanner, GivesUpALockHeldForGoodOnceAndTakesItsShareWithoutIt) {
    if (!directoryLocksExist) GTEST_SKIP() << "no directory locks here: every plan is made without one";
    FixtureSystem system("0::/run\n",
                         {{"cgroup.controllers", "memory\n"},
                          {"run/memory.max", std::to_string(640 * MiB) + "\n"},
                          {"run/memory.current", "0\n"},
                          {"run/cgroup.procs", "100\n200\n"}},
                         {{200, "matcalc", 6000}});
    const int holder = open(system.dir.path("sys/run").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_TRUE(lockDirectoryWithin(holder, 0));
    MemoryPlanner planner(system.files());
    Charges charges;
    // 598 MiB beside the other run, halved: 299 MiB.
    EXPECT_FALSE(plan(planner, 299 * MiB + 1, charges));
    EXPECT_TRUE(planner.withoutLock());
    unlockDirectory(holder);
    bool lockFree = false;
    EXPECT_TRUE(takeMemory(planner, 299 * MiB, PagesOf::block, [&](bool, NewPages &) {
        lockFree = lockDirectoryWithin(holder, 0);
        unlockDirectory(holder);
        return true;
    }));
    EXPECT_TRUE(lockFree) << "the lock taken again after it was given up";
    close(holder);
}

// Under a limit a new block's pages are faulted in by the planner's writer
// while the thread that planned goes on: the cgroups' lock stays held until
// they are charged, the room counts them as taken meanwhile, and the block is
// freed only once they are. Buffers planned together are one block, as many
// as the room holds.
std::atomic<bool> writerMayGo{false};

// A v2 cgroup "run" limited to 640 MiB and holding nothing.
const Files emptyRunOf640MiB = {{"cgroup.controllers", "memory\n"},
                                {"run/memory.max", std::to_string(640 * MiB) + "\n"},
                                {"run/memory.current", "0\n"}};

// The planner's writer held before it writes any page, until go().
struct HeldWriter {
    HeldWriter() {
        writerMayGo = false;
        pageWriterHook = [] {
            while (!writerMayGo) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        };
    }
    ~HeldWriter() {
        go();
        pageWriterHook = nullptr;
    }
    void go() { writerMayGo = true; }
};

// This process's resident pages, from Linux's /proc.
uint64_t residentBytes() {
    char statm[256];
    unsigned long long size = 0, resident = 0;
    if (!readSmallFile("/proc/self/statm", statm, sizeof statm) || sscanf(statm, "%llu %llu", &size, &resident) != 2)
        return 0;
    return resident * uint64_t(sysconf(_SC_PAGESIZE));
}

TEST(MemoryBlocks, UnderALimitAreChargedBeforeTheLockIsLetGoAndBuffersAreOneBlock) {
    FixtureSystem system("0::/run\n", emptyRunOf640MiB);
    MemoryPlanner planner(system.files());
    HeldWriter held;
    void *block = allocateBlockWith(planner, 32 * MiB);
    ASSERT_NE(block, nullptr);
    const int other = open(system.dir.path("sys/run").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_EQ(planner.uncharged(), 32 * MiB) << "the pages queued";
    EXPECT_EQ(planner.room(), 582 * MiB) << "the pages queued not counted as taken";
    if (directoryLocksExist) {
        EXPECT_FALSE(lockDirectoryWithin(other, 0)) << "the lock let go before the pages were charged";
    }
    // Freed, the block would be unmapped under the writer.
    std::atomic<bool> released{false};
    std::thread releasing([&] {
        releaseBlockWith(planner, block, 32 * MiB);
        released = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(released) << "the block freed before its pages were charged";
    held.go();
    releasing.join();
    EXPECT_EQ(planner.uncharged(), 0u);
    EXPECT_EQ(planner.room(), 614 * MiB);
    if (directoryLocksExist) {
        EXPECT_TRUE(lockDirectoryWithin(other, 0)) << "the lock kept once the pages were charged";
    }
    unlockDirectory(other);
    close(other);
    EXPECT_EQ(planner.plansAsked(), 1u) << "the writer planned";
    char *buffers[64];
    const uint64_t residentBefore = residentBytes();
    const size_t made = allocateBuffersWith(planner, buffers, 64, 10 * MiB);
    EXPECT_EQ(made, 61u) << "614 MiB of room hold 61 buffers of 10 MiB";
    for (size_t i = 1; i < made; ++i) EXPECT_EQ(buffers[i], buffers[0] + i * 10 * MiB);
    planner.waitUntilCharged();
    if (systemHasProcFiles) {
        // Pages that were only read would map the system's page of zeros.
        EXPECT_GE(residentBytes(), residentBefore + 600 * MiB) << "the pages read, not written";
    }
    releaseBuffersWith(planner, buffers, made, 10 * MiB);
    EXPECT_EQ(planner.room(), 614 * MiB) << "all given back";
}

// The child of a fork shares its parent's open directories, whose locks are
// theirs: started over, it locks them against the parent, and never lets go
// of a lock the parent's queued pages hold.
TEST(MemoryBlocks, AForkedChildNeitherSharesNorLetsGoOfItsParentsLock) {
    if (!directoryLocksExist) GTEST_SKIP() << "no directory locks here: every plan is made without one";
    FixtureSystem system("0::/run\n", emptyRunOf640MiB);
    MemoryPlanner planner(system.files());
    HeldWriter held;
    void *block = allocateBlockWith(planner, 32 * MiB);
    ASSERT_NE(block, nullptr);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        planner.startOverInChild();
        Charges charges;
        const bool planned = plan(planner, 2 * MiB, charges);
        _exit(!planned ? 1 : !planner.withoutLock() ? 2 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "the child planned under its parent's lock, or not at all (" << status << ")";
    const int other = open(system.dir.path("sys/run").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    EXPECT_FALSE(lockDirectoryWithin(other, 0)) << "the child let go of its parent's lock";
    held.go();
    planner.waitUntilCharged();
    close(other);
    releaseBlockWith(planner, block, 32 * MiB);
}

} // namespace
