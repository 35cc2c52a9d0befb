#include "workers.h"

#include <pthread.h>
#include <sched.h>

#include <climits>
#include <cstdlib>

namespace {

// A worker's stack: the routines keep their buffers on the heap, so a small
// stack serves, and many workers fit under a limit on the address space.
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
    Progress gate; // reaches 1 once `workers` is known
};

struct Start {
    Team *team;
    unsigned worker;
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

void advance(Progress &progress, size_t by) {
    progress.value.fetch_add(by);
    if (progress.sleepers.load() > 0) {
        // Taking the lock orders this wake-up after a sleeper's last look.
        pthread_mutex_lock(&progress.lock);
        pthread_cond_broadcast(&progress.changed);
        pthread_mutex_unlock(&progress.lock);
    }
}

size_t waitUntil(Progress &progress, size_t atLeast) {
    size_t seen;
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
    progress.sleepers.fetch_add(1);
    pthread_mutex_lock(&progress.lock);
    while ((seen = progress.value.load()) < atLeast) pthread_cond_wait(&progress.changed, &progress.lock);
    pthread_mutex_unlock(&progress.lock);
    progress.sleepers.fetch_sub(1);
    return seen;
}

unsigned runWorkers(unsigned wanted, WorkerBody body, const void *context) {
    if (wanted <= 1) {
        body(context, 0, 1);
        return 1;
    }
    Team team{body, context, 1, {}};
    // The thread records live on the heap: a routine may ask for hundreds.
    pthread_t *threads = static_cast<pthread_t *>(malloc((wanted - 1) * sizeof(pthread_t)));
    Start *starts = static_cast<Start *>(malloc((wanted - 1) * sizeof(Start)));
    unsigned started = 0;
    if (threads && starts) {
        pthread_attr_t attributes;
        bool haveAttributes = pthread_attr_init(&attributes) == 0;
        if (haveAttributes) {
            size_t stack = workerStackBytes;
#if defined(PTHREAD_STACK_MIN)
            if (stack < size_t(PTHREAD_STACK_MIN)) stack = size_t(PTHREAD_STACK_MIN);
#endif
            pthread_attr_setstacksize(&attributes, stack);
        }
        for (; started < wanted - 1; ++started) {
            starts[started] = Start{&team, started + 1};
            if (pthread_create(&threads[started], haveAttributes ? &attributes : nullptr, runWorker,
                               &starts[started]) != 0)
                break;
        }
        if (haveAttributes) pthread_attr_destroy(&attributes);
    }
    team.workers = started + 1;
    advance(team.gate);
    body(context, 0, team.workers);
    for (unsigned t = 0; t < started; ++t) pthread_join(threads[t], nullptr);
    free(threads);
    free(starts);
    return team.workers;
}
