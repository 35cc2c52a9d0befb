// The thread layer: every parallel routine of the tools runs on it.
//
// A routine asks for a number of workers and is told how many it got: a
// thread that can't be started (no memory for its stack, a limit on threads
// or processes) is not an error, the routine goes on with the workers that
// started, down to the calling thread alone. So a routine divides its work by
// the count it is given, never by the count it asked for, and gives the same
// result with any count.
//
// Workers tell each other how far they are through GrowingCount, a count that
// only grows: a waiter spins for a moment, since the steps of a routine rarely
// take long, and then sleeps, so that waiting threads don't burn the CPU time
// of the busy ones.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

struct GrowingCount {
    // 64 bits on every target: a count may carry more than a 32-bit word holds.
    std::atomic<uint64_t> value{0};
    std::atomic<unsigned> sleepers{0};
    // POSIX's own: the programs then need nothing of the C++ library at run time.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t changed = PTHREAD_COND_INITIALIZER;
};

// Adds `by` to the count and wakes those waiting for it. Everything the
// thread wrote before is seen by a thread that then finds the new count.
void advance(GrowingCount &progress, uint64_t by = 1);

// Returns once the count is at least `atLeast`, with the count it found.
uint64_t waitUntil(GrowingCount &progress, uint64_t atLeast);

// For the tests: where a waiter that is about to sleep stands when it calls
// waiterBeforeSleep, if set: after its last look at the count, and once it
// has counted itself among the sleepers. An advance at either point must
// still reach it. Null in the programs.
enum class WaiterStage { lookedLast, announced };
extern std::atomic<void (*)(GrowingCount &, WaiterStage)> waiterBeforeSleep;

// The most workers a routine runs on: the calling thread and the pool's
// threads. Routines that keep a record per worker size it by this.
constexpr unsigned mostWorkers = 256;

// A phase's work, for choosing how many workers it gets. The units are the
// phase's own (bytes of text, cells, multiply-adds), and so are its shares,
// named where the phase is.
struct Work {
    uint64_t units;
    // Less work than this runs on the calling thread alone; this much gets a
    // second worker. 0 means one share: perWorker.
    uint64_t secondWorkerAt = 0;
    // Past secondWorkerAt, one more worker for each whole share beyond it:
    // secondWorkerAt + perWorker units get three.
    uint64_t perWorker;
    // The most parts the work divides into.
    uint64_t pieces = UINT64_MAX;
};

// How many workers the work is worth: as `Work` says, and no more than its
// pieces, the CPUs this process may use, or mostWorkers. Work for one worker
// asks nothing of the system (counting the CPUs costs some reads of its
// files).
unsigned workersFor(const Work &work);

// For the tests, which hold each phase to the workers it starts on any
// machine: when nonzero, the CPUs that workersFor counts in place of the
// process's own; when set, told the workers of every routine that runWorkers
// runs, once they have started. 0 and null in the programs.
extern std::atomic<unsigned> cpusForTests;
extern std::atomic<void (*)(unsigned workers)> workersRanHook;

// The phases whose work workers share, told apart for the tests, which hold
// each to its own workers: a phase whose work goes to one worker while
// another phase of the same call runs many would otherwise pass unseen.
enum class WorkPhase : unsigned {
    readLines,        // the reader's first pass: the lines of each range counted
    readValues,       // its second: each range's values read
    rowRanges,        // a sum's or a transpose's rows, a range to each worker
    productSteps,     // a step of the product: its blocks of the result
    productOtherWork, // the other work that a band's threads do where they would wait
    bandFinish,       // what is left of a printed band's formatting once the band is done
    printFormatting,  // a matrix's cells formatted beside the writing of them
    faultIn,          // the pages of fresh blocks faulted in ahead of use
    sortArguments,    // numsort's arguments read
    sortPasses,       // the bubble sort's passes
};
constexpr unsigned workPhaseCount = 10;

// For the tests: when set, told after each round of a phase (a step of the
// product, a band's finish, a pass of the reader) how many workers ran it and
// how many shares its work was cut into (UINT64_MAX where as many as are
// wanted): min(workers, shares) of them could each take a share. Null in the
// programs.
extern std::atomic<void (*)(WorkPhase phase, unsigned workers, uint64_t shares)> phaseRanHook;
inline void phaseRan(WorkPhase phase, unsigned workers, uint64_t shares) {
    if (auto hook = phaseRanHook.load(std::memory_order_relaxed)) hook(phase, workers, shares);
}

using WorkerBody = void (*)(const void *context, unsigned worker, unsigned workers);

// Runs body(context, w, workers) for every worker w from 0 to workers - 1,
// worker 0 on the calling thread, and returns `workers` once all have
// returned; 1 <= workers <= max(wanted, 1). The workers start together, once
// all of them are there.
unsigned runWorkers(unsigned wanted, WorkerBody body, const void *context);

// The same with any callable: body(worker, workers).
template <class Body> unsigned runWorkers(unsigned wanted, const Body &body) {
    return runWorkers(
        wanted, [](const void *context, unsigned worker, unsigned workers) {
            (*static_cast<const Body *>(context))(worker, workers);
        },
        &body);
}

// Starts a thread apart from the routines' workers, with a worker's stack,
// that runs main(argument) for the rest of the process: a service such as
// the progress line. False when it can't be started. The thread layer is the
// one place where threads start.
bool startServiceThread(void *(*main)(void *), void *argument);

// Runs beside(context) on a thread of its own, apart from the pool, while
// the calling thread runs here(context), whose routines may take the pool;
// returns true once both have returned. Where that thread can't be started,
// returns false, having run neither: the two may need each other.
bool runBeside(void (*here)(void *), void (*beside)(void *), void *context);

// Runs work(0) .. work(count - 1) on up to `wanted` workers, each taking the
// next index as it becomes free, and returns the workers it ran on once all
// are done; the phase is told to the tests' hook.
template <class Task> unsigned forEachInParallel(WorkPhase phase, size_t count, unsigned wanted, const Task &work) {
    if (count <= 1 || wanted <= 1) {
        for (size_t i = 0; i < count; ++i) work(i);
        phaseRan(phase, 1, count);
        return 1;
    }
    std::atomic<size_t> next{0};
    const unsigned workers = runWorkers(unsigned(count < wanted ? count : wanted), [&](unsigned, unsigned) {
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < count;) work(i);
    });
    phaseRan(phase, workers, count);
    return workers;
}
