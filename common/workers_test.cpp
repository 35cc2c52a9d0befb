// The thread layer: every worker runs once and is told how many there are,
// and a waiter that has to sleep is woken.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "cpu_count.h"
#include "emulator.h"
#include "test_hooks.h"
#include "workers.h"

namespace {

TEST(RunWorkers, EveryWorkerRunsOnceAndKnowsHowManyThereAre) {
    for (unsigned wanted : {0u, 1u, 2u, 3u, 16u}) {
        const size_t most = wanted ? wanted : 1;
        std::vector<std::atomic<int>> runs(most);
        std::vector<unsigned> told(most, 0);
        const std::thread::id caller = std::this_thread::get_id();
        bool zeroOnCaller = false;
        unsigned workers = runWorkers(wanted, [&](unsigned worker, unsigned count) {
            runs[worker].fetch_add(1);
            told[worker] = count;
            if (worker == 0) zeroOnCaller = std::this_thread::get_id() == caller;
        });
        EXPECT_GE(workers, 1u);
        EXPECT_LE(workers, most);
        for (unsigned w = 0; w < most; ++w) {
            EXPECT_EQ(runs[w].load(), w < workers ? 1 : 0) << w << " of " << wanted;
            if (w < workers) {
                EXPECT_EQ(told[w], workers) << w << " of " << wanted;
            }
        }
        EXPECT_TRUE(zeroOnCaller) << wanted;
    }
}

// The pool's threads serve routine after routine, of any size, and a
// routine started inside a worker still gets workers of its own.
TEST(RunWorkers, RoutinesAfterRoutinesAndInsideThemEachRunEveryWorkerOnce) {
    for (unsigned round = 0; round < 300; ++round) {
        const unsigned wanted = 1 + round % 5;
        std::atomic<unsigned> runs{0}, innerRuns{0}, innerWorkers{0};
        unsigned workers = runWorkers(wanted, [&](unsigned worker, unsigned) {
            runs.fetch_add(1);
            if (round % 50 == 0 && worker == 0)
                innerWorkers = runWorkers(3, [&](unsigned, unsigned) { innerRuns.fetch_add(1); });
        });
        ASSERT_EQ(runs.load(), workers) << round;
        if (round % 50 == 0) {
            ASSERT_EQ(innerRuns.load(), innerWorkers.load()) << round;
        }
    }
}

// However many a routine asks for, it runs on mostWorkers at most, which the
// records kept per worker are sized by: on the pool, and on threads of its
// own where it starts inside another routine, the pool then being taken.
TEST(RunWorkers, NoRoutineRunsOnMoreThanMostWorkers) {
    for (bool insideAnother : {false, true}) {
        std::atomic<unsigned> workers{0}, runs{0};
        auto routine = [&] {
            workers = runWorkers(mostWorkers + 44, [&](unsigned, unsigned) { runs.fetch_add(1); });
        };
        if (insideAnother)
            runWorkers(2, [&](unsigned worker, unsigned) {
                if (worker == 0) routine();
            });
        else
            routine();
        EXPECT_LE(workers.load(), mostWorkers) << insideAnother;
        EXPECT_EQ(runs.load(), workers.load()) << insideAnother;
    }
}

// A child of fork has none of its parent's threads, yet its routines run.
TEST(RunWorkers, AChildOfForkRunsItsWorkers) {
    if (UNDER_EMULATOR) GTEST_SKIP() << "qemu-user can't start a thread in a forked child of a process with threads";
    runWorkers(4, [](unsigned, unsigned) {});
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        alarm(20); // a child that waited for its parent's threads would hang
        std::atomic<unsigned> runs{0};
        unsigned workers = runWorkers(4, [&](unsigned, unsigned) { runs.fetch_add(1); });
        _exit(runs.load() == workers ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(ForEachInParallel, RunsEveryIndexOnce) {
    for (unsigned wanted : {1u, 2u, 7u}) {
        std::vector<std::atomic<int>> runs(100);
        forEachInParallel("a test's runs", runs.size(), wanted, [&](size_t i) { runs[i].fetch_add(1); });
        for (size_t i = 0; i < runs.size(); ++i) ASSERT_EQ(runs[i].load(), 1) << i << " on " << wanted;
    }
}

// The writer waits until the waiter counts itself among the sleepers, so the
// waiter sleeps (or is about to) on any number of CPUs, and the advance that
// reaches its count wakes it, with what was written before it.
TEST(GrowingCount, AWaiterHeldBackUntilItSleepsIsWokenWithWhatWasWrittenBefore) {
    GrowingCount progress;
    int written = 0;
    std::thread writer([&] {
        while (progress.sleepers.load() == 0) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(10)); // into its wait, most likely
        written = 42;
        advance(progress);
    });
    alarm(20); // a waiter that missed its wake-up would sleep on
    EXPECT_EQ(waitUntil(progress, 1), 1u);
    alarm(0);
    EXPECT_EQ(written, 42);
    writer.join();
}

// The count advances while the waiter is between its last look and its sleep,
// before and after it counts itself among the sleepers: it must not sleep
// through it (the alarm ends a test that hangs).
TEST(GrowingCount, AnAdvanceJustBeforeAWaiterSleepsStillReachesIt) {
    static WaiterStage advanceAt;
    for (WaiterStage stage : {WaiterStage::lookedLast, WaiterStage::announced}) {
        advanceAt = stage;
        GrowingCount progress;
        waiterBeforeSleep = [](GrowingCount &p, WaiterStage at) {
            if (at == advanceAt) advance(p);
        };
        alarm(20);
        EXPECT_EQ(waitUntil(progress, 1), 1u);
        alarm(0);
        waiterBeforeSleep = nullptr;
    }
}

// Longer than any spin on an idle machine: the waiter sleeps on the
// condition, and the advance that reaches its count wakes it, with what was
// written before it.
TEST(GrowingCount, AWaiterThatSleepsIsWokenWithWhatWasWrittenBefore) {
    GrowingCount progress;
    int written = 0;
    std::thread writer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        advance(progress); // not yet what the waiter waits for
        written = 42;
        advance(progress);
    });
    EXPECT_GE(waitUntil(progress, 2), 2u);
    EXPECT_EQ(written, 42);
    writer.join();
}

} // namespace

// A phase runs alone until its second worker pays, then gets one more for
// each share begun, and never more than its pieces, the CPUs or the pool
// allow; the CPUs are whatever this run has, so every case is stated
// against them.
TEST(WorkersFor, ASecondWorkerThenOneForEachShareBegunWithinEveryLimit) {
    const uint64_t cpus = std::min<uint64_t>(usableCpus(), mostWorkers);
    auto most = [&](uint64_t n) { return std::min(n, cpus); };
    struct Case {
        Work work;
        uint64_t expected;
    } cases[] = {
        {{.units = 0, .perWorker = 100}, 1},
        {{.units = 99, .perWorker = 100}, 1}, // less than one share: alone
        {{.units = 100, .perWorker = 100}, most(2)},
        {{.units = 250, .perWorker = 100}, most(3)},
        {{.units = 199, .secondWorkerAt = 200, .perWorker = 100}, 1},
        {{.units = 200, .secondWorkerAt = 200, .perWorker = 100}, most(2)},
        {{.units = 299, .secondWorkerAt = 200, .perWorker = 100}, most(2)},
        {{.units = 300, .secondWorkerAt = 200, .perWorker = 100}, most(3)},
        {{.units = UINT64_MAX, .perWorker = 1}, cpus},
        {{.units = UINT64_MAX, .perWorker = 1, .pieces = 3}, most(3)}, // no more than its pieces
        {{.units = UINT64_MAX, .perWorker = 1, .pieces = 1}, 1},
        {{.units = 4, .perWorker = 0}, most(5)}, // a share of 0 is taken as 1
    };
    for (const Case &c : cases)
        EXPECT_EQ(workersFor(c.work), c.expected)
            << c.work.units << " from " << c.work.secondWorkerAt << " by " << c.work.perWorker << ", " << c.work.pieces;
}
