// Holds a phase to the workers it starts: while a WorkersSeen lives, the
// thread layer counts `cpus` CPUs whatever the machine has, and `most` is the
// largest number of workers that any routine ran on (0 when none ran).
#pragma once

#include <atomic>

#include "workers.h"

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
// is fewer; 0 for a phase that didn't run. Each phase is counted apart, so
// that one that runs on one worker shows beside another that runs many.
struct PhaseWorkers {
    unsigned most = 1; // the most workers any routine ran on, as workersWhile gives it
    unsigned of[workPhaseCount] = {};
    unsigned operator[](WorkPhase phase) const { return of[unsigned(phase)]; }
};

template <class Run> PhaseWorkers phaseWorkersWhile(unsigned cpus, const Run &run) {
    static std::atomic<unsigned> most[workPhaseCount];
    for (std::atomic<unsigned> &m : most) m.store(0);
    phaseRanHook.store([](WorkPhase phase, unsigned workers, uint64_t shares) {
        const unsigned could = shares < workers ? unsigned(shares) : workers;
        std::atomic<unsigned> &m = most[unsigned(phase)];
        unsigned now = m.load();
        while (could > now && !m.compare_exchange_weak(now, could)) {
        }
    });
    PhaseWorkers found;
    {
        WorkersSeen seen(cpus);
        run();
        found.most = seen.most() > 1 ? seen.most() : 1;
    }
    phaseRanHook.store(nullptr);
    for (unsigned p = 0; p < workPhaseCount; ++p) found.of[p] = most[p].load();
    return found;
}
