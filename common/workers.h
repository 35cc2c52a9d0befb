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

// A phase is a round of work that workers share (a pass of the reader, a
// step of the product), named by the code that runs it: its name is for the
// tests alone, which hold each phase to its own workers, so that a phase
// whose work goes to one worker while another phase of the same call runs
// many doesn't pass unseen. After each round, the code that runs it tells
// phaseRan how many workers ran it and how many shares its work was cut into
// (UINT64_MAX where as many as are wanted); where no test listens that is a
// load and a branch.
void phaseRan(const char *phase, unsigned workers, uint64_t shares);

using WorkerBody = void (*)(const void *context, unsigned worker, unsigned workers);

// Runs body(context, w, workers) for every worker w from 0 to workers - 1,
// worker 0 on the calling thread, and returns `workers` once all have
// returned; 1 <= workers <= max(min(wanted, mostWorkers), 1). The workers
// start together, once all of them are there.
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

// The same for a thread its owner joins (pthread_join) once it has told it
// to end: the memory planner's writer, which a planner outlives only in
// the tests.
bool startJoinableThread(pthread_t &thread, void *(*main)(void *), void *argument);

// Runs beside(context) on a thread of its own, apart from the pool, while
// the calling thread runs here(context), whose routines may take the pool;
// returns true once both have returned. Where that thread can't be started,
// returns false, having run neither: the two may need each other.
bool runBeside(void (*here)(void *), void (*beside)(void *), void *context);

// Runs work(0) .. work(count - 1) on up to `wanted` workers, each taking the
// next index as it becomes free, and returns the workers it ran on once all
// are done; the round is told to phaseRan as `phase`.
template <class Task> unsigned forEachInParallel(const char *phase, size_t count, unsigned wanted, const Task &work) {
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
