// Holds a phase to the workers it starts: while a WorkersSeen lives, the
// thread layer counts `cpus` CPUs whatever the machine has, and `most` is the
// largest number of workers that any routine ran on (0 when none ran).
#pragma once

#include <atomic>
#include <cstring>
#include <mutex>

#include "test_hooks.h"

struct WorkersSeen {
    explicit WorkersSeen(unsigned cpus) {
        mostSeen().store(0);
        cpusForTests.store(cpus);
        workersRanHook.store([](unsigned workers) {
            unsigned now = mostSeen().load();
            while (workers > now && !mostSeen().compare_exchange_weak(now, workers)) {
            }
        });
    }
    ~WorkersSeen() {
        workersRanHook.store(nullptr);
        cpusForTests.store(0);
    }
    WorkersSeen(const WorkersSeen &) = delete;
    WorkersSeen &operator=(const WorkersSeen &) = delete;

    unsigned most() const { return mostSeen().load(); }

  private:
    static std::atomic<unsigned> &mostSeen() {
        static std::atomic<unsigned> seen{0};
        return seen;
    }
};

// The most workers that any routine ran on while `run` ran, the thread layer
// counting `cpus` CPUs: 1 where none ran on more than the calling thread.
template <class Run> unsigned workersWhile(unsigned cpus, const Run &run) {
    WorkersSeen seen(cpus);
    run();
    return seen.most() > 1 ? seen.most() : 1;
}

// What each phase could share its work among while `run` ran, the thread
// layer counting `cpus` CPUs: for each phase the most, over its rounds, of
// the workers that ran it and the shares its work was cut into, whichever
// is fewer; 0 for a phase that didn't run. Each phase is counted apart, by
// the name the code that runs it gives it, so that one that runs on one
// worker shows beside another that runs many.
struct PhaseWorkers {
    struct Seen {
        const char *phase;
        unsigned most;
    };
    static constexpr unsigned room = 32; // more phases than the tools have
    unsigned most = 1; // the most workers any routine ran on, as workersWhile gives it
    Seen seen[room] = {};
    unsigned phases = 0;
    unsigned operator[](const char *phase) const {
        for (unsigned p = 0; p < phases; ++p)
            if (strcmp(seen[p].phase, phase) == 0) return seen[p].most;
        return 0;
    }
};

template <class Run> PhaseWorkers phaseWorkersWhile(unsigned cpus, const Run &run) {
    // Phases run on several threads at once (the printer beside the product).
    static std::mutex lock;
    static PhaseWorkers found;
    found = PhaseWorkers{};
    phaseRanHook.store([](const char *phase, unsigned workers, uint64_t shares) {
        const unsigned could = shares < workers ? unsigned(shares) : workers;
        std::lock_guard<std::mutex> hold(lock);
        unsigned p = 0;
        while (p < found.phases && strcmp(found.seen[p].phase, phase) != 0) ++p;
        if (p == found.phases) {
            if (p == PhaseWorkers::room) return;
            found.seen[found.phases++] = {phase, 0};
        }
        if (could > found.seen[p].most) found.seen[p].most = could;
    });
    unsigned most;
    {
        WorkersSeen seen(cpus);
        run();
        most = seen.most() > 1 ? seen.most() : 1;
    }
    phaseRanHook.store(nullptr);
    std::lock_guard<std::mutex> hold(lock);
    PhaseWorkers result = found;
    result.most = most;
    return result;
}
