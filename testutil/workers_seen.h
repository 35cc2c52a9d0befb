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
