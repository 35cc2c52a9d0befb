#include "workers.h"

#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "cpu_count.h"
#include "test_hooks.h"

std::atomic<unsigned> cpusForTests{0};
std::atomic<void (*)(unsigned workers)> workersRanHook{nullptr};
std::atomic<void (*)(const char *, unsigned, uint64_t)> phaseRanHook{nullptr};
std::atomic<void (*)(GrowingCount &, WaiterStage)> waiterBeforeSleep{nullptr};

namespace {

// A worker's stack: the routines keep their large buffers on the heap and
// at most some tens of KiB on the stack (a band's piece of text, 15 KiB), so
// a small stack serves, and many workers fit under a limit on the address
// space.
constexpr size_t workerStackBytes = size_t(256) << 10;

// Pauses before a waiter sleeps: some hundreds of microseconds, longer than
// most waits between the steps of a product (shorter ones cost it speed on
// every core), far shorter than the period of a CPU quota.
constexpr unsigned spinsBeforeSleep = 1 << 14;
constexpr unsigned yieldEvery = 64;

struct Team {
    WorkerBody body;
    const void *context;
    unsigned workers;
    GrowingCount gate; // reaches 1 once `workers` is known
};

struct Start {
    Team *team;
    unsigned worker = 0;
};

void *runWorker(void *argument) {
    Start *start = static_cast<Start *>(argument);
    waitUntil(start->team->gate, 1);
    start->team->body(start->team->context, start->worker, start->team->workers);
    return nullptr;
}

// A hint to the CPU that this thread is waiting for another.
void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

} // namespace

void advance(GrowingCount &progress, uint64_t by) {
    progress.value.fetch_add(by);
    if (progress.sleepers.load() > 0) {
        // Taking the lock orders this wake-up after a sleeper's last look.
        pthread_mutex_lock(&progress.lock);
        pthread_cond_broadcast(&progress.changed);
        pthread_mutex_unlock(&progress.lock);
    }
}

namespace {
void reachedBeforeSleep(GrowingCount &progress, WaiterStage stage) {
    if (auto hook = waiterBeforeSleep.load(std::memory_order_relaxed)) hook(progress, stage);
}
} // namespace

uint64_t waitUntil(GrowingCount &progress, uint64_t atLeast) {
    uint64_t seen;
    for (unsigned spins = 0; spins < spinsBeforeSleep; ++spins) {
        if ((seen = progress.value.load(std::memory_order_acquire)) >= atLeast) return seen;
        // Now and then the core goes to whoever else is ready on it: with more
        // threads than cores (the printer's writer and its formatters), the
        // one waited for may be that thread.
        if (spins % yieldEvery == yieldEvery - 1)
            sched_yield();
        else
            cpuRelax();
    }
    reachedBeforeSleep(progress, WaiterStage::lookedLast);
    progress.sleepers.fetch_add(1);
    reachedBeforeSleep(progress, WaiterStage::announced);
    pthread_mutex_lock(&progress.lock);
    while ((seen = progress.value.load()) < atLeast) pthread_cond_wait(&progress.changed, &progress.lock);
    pthread_mutex_unlock(&progress.lock);
    progress.sleepers.fetch_sub(1);
    return seen;
}

namespace {

// Starts a thread with a worker's stack running main(argument); false when it can't.
bool startThread(pthread_t &thread, void *(*main)(void *), void *argument) {
    pthread_attr_t attributes;
    bool haveAttributes = pthread_attr_init(&attributes) == 0;
    if (haveAttributes) {
        size_t stack = workerStackBytes;
#if defined(PTHREAD_STACK_MIN)
        if (stack < size_t(PTHREAD_STACK_MIN)) stack = size_t(PTHREAD_STACK_MIN);
#endif
        pthread_attr_setstacksize(&attributes, stack);
    }
    bool started = pthread_create(&thread, haveAttributes ? &attributes : nullptr, main, argument) == 0;
    if (haveAttributes) pthread_attr_destroy(&attributes);
    return started;
}

// Workers on threads of their own, started for this routine alone: for a
// routine that starts while the pool is taken (by another thread, or by the
// routine that this one runs inside).
unsigned runOnNewThreads(unsigned wanted, WorkerBody body, const void *context) {
    Team team{body, context, 1, {}};
    // The thread records live on the heap: a routine may ask for hundreds.
    pthread_t *threads = static_cast<pthread_t *>(malloc((wanted - 1) * sizeof(pthread_t)));
    Start *starts = static_cast<Start *>(malloc((wanted - 1) * sizeof(Start)));
    unsigned started = 0;
    if (threads && starts) {
        for (; started < wanted - 1; ++started) {
            starts[started] = Start{&team, started + 1};
            if (!startThread(threads[started], runWorker, &starts[started])) break;
        }
    }
    team.workers = started + 1;
    advance(team.gate);
    body(context, 0, team.workers);
    for (unsigned t = 0; t < started; ++t) pthread_join(threads[t], nullptr);
    free(threads);
    free(starts);
    return team.workers;
}

// The pool: threads started the first time a routine wants them and kept,
// parked, for the next routine, so that a run's many parallel steps start
// their threads once. Thread t runs worker t + 1 of every routine that
// wants it; the calling thread is always worker 0.
constexpr unsigned maxPooled = mostWorkers - 1;

struct alignas(64) PoolThread {
    GrowingCount routines; // routines handed to this thread
    unsigned worker = 0;
};

struct Pool {
    std::atomic<bool> taken{false};
    unsigned started = 0;
    // The routine in hand, written before its workers are handed it.
    WorkerBody body = nullptr;
    const void *context = nullptr;
    unsigned workers = 0;
    GrowingCount finished;      // workers' runs finished, over all routines
    uint64_t handedOut = 0; // workers' runs handed out, over all routines
    bool forgetsOnFork = false;
    PoolThread threads[maxPooled];
};

// Set up by the compiler, not at start-up: a program that never starts a
// thread never touches the pool's pages.
constinit Pool pool;

void *runPoolThread(void *argument) {
    PoolThread &self = *static_cast<PoolThread *>(argument);
    for (uint64_t routines = 1;; ++routines) {
        waitUntil(self.routines, routines);
        pool.body(pool.context, self.worker, pool.workers);
        advance(pool.finished);
    }
    return nullptr;
}

void resetCount(GrowingCount &count) {
    count.value.store(0);
    count.sleepers.store(0);
    pthread_mutex_t freshLock = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t freshCondition = PTHREAD_COND_INITIALIZER;
    count.lock = freshLock;
    count.changed = freshCondition;
}

// A child of fork has only the thread that forked: it starts a pool of its own.
void forgetThePool() {
    pool.started = 0;
    pool.handedOut = 0;
    resetCount(pool.finished);
    pool.taken.store(false);
}

// Grows the pool towards `threads`; returns how many it has.
unsigned growPool(unsigned threads) {
    if (threads > maxPooled) threads = maxPooled;
    if (!pool.forgetsOnFork) pool.forgetsOnFork = pthread_atfork(nullptr, nullptr, forgetThePool) == 0;
    // Without the handler, a child of fork would hand work to pool threads
    // that it doesn't have, and wait for them forever: no pool, then.
    if (!pool.forgetsOnFork) return pool.started;
    for (; pool.started < threads; ++pool.started) {
        PoolThread &thread = pool.threads[pool.started];
        resetCount(thread.routines);
        thread.worker = pool.started + 1;
        pthread_t handle;
        if (!startThread(handle, runPoolThread, &thread)) break;
    }
    return pool.started;
}

// What runBeside's own thread runs.
struct Beside {
    void (*body)(void *);
    void *context;
};

void *runBesideThread(void *argument) {
    const Beside &beside = *static_cast<const Beside *>(argument);
    beside.body(beside.context);
    return nullptr;
}

void reportWorkers(unsigned workers) {
    if (auto hook = workersRanHook.load(std::memory_order_relaxed)) hook(workers);
}

} // namespace

bool runBeside(void (*here)(void *), void (*beside)(void *), void *context) {
    Beside task{beside, context};
    pthread_t thread;
    if (!startThread(thread, runBesideThread, &task)) return false;
    here(context);
    pthread_join(thread, nullptr);
    return true;
}

bool startServiceThread(void *(*main)(void *), void *argument) {
    pthread_t thread;
    if (!startThread(thread, main, argument)) return false;
    pthread_detach(thread);
    return true;
}

bool startJoinableThread(pthread_t &thread, void *(*main)(void *), void *argument) {
    return startThread(thread, main, argument);
}

void phaseRan(const char *phase, unsigned workers, uint64_t shares) {
    if (auto hook = phaseRanHook.load(std::memory_order_relaxed)) hook(phase, workers, shares);
}

unsigned workersFor(const Work &work) {
    const uint64_t perWorker = work.perWorker > 0 ? work.perWorker : 1;
    const uint64_t second = work.secondWorkerAt > 0 ? work.secondWorkerAt : perWorker;
    if (work.units < second || work.pieces < 2) return 1;
    const uint64_t more = std::min((work.units - second) / perWorker, uint64_t(mostWorkers));
    const unsigned testCpus = cpusForTests.load(std::memory_order_relaxed);
    const uint64_t cpus = testCpus ? testCpus : usableCpus();
    return unsigned(std::min({more + 2, work.pieces, cpus, uint64_t(mostWorkers)}));
}

unsigned runWorkers(unsigned wanted, WorkerBody body, const void *context) {
    // Past the pool, where it is taken, as many as are asked would start.
    if (wanted > mostWorkers) wanted = mostWorkers;
    if (wanted <= 1) {
        reportWorkers(1);
        body(context, 0, 1);
        return 1;
    }
    if (pool.taken.exchange(true, std::memory_order_acquire)) {
        const unsigned workers = runOnNewThreads(wanted, body, context);
        reportWorkers(workers);
        return workers;
    }
    const unsigned helpers = std::min(wanted - 1, growPool(wanted - 1));
    reportWorkers(helpers + 1);
    pool.body = body;
    pool.context = context;
    pool.workers = helpers + 1;
    for (unsigned t = 0; t < helpers; ++t) advance(pool.threads[t].routines);
    body(context, 0, helpers + 1);
    pool.handedOut += helpers;
    waitUntil(pool.finished, pool.handedOut);
    pool.taken.store(false, std::memory_order_release);
    return helpers + 1;
}
