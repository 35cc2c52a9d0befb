// Running independent pieces of work on several threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <system_error>
#include <thread>

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usableCpus();

// Runs work(0) .. work(count - 1), each on a thread of its own but work(0),
// which runs on the calling thread, and returns when all are done. Work whose
// thread can't be started runs on the calling thread, so it always runs.
//
// By default the threads start their work together, once all are there: for
// work cut into equal parts, where the last to start ends last. A thread
// that starts at once takes page faults, which hold up the creation of the
// next ones (both need the process's memory map). Work that the threads take
// from a common pool as they come starts each thread at once instead.
enum class Start { together, atOnce };

template <class Work> void runInParallel(size_t count, const Work &work, Start start = Start::together) {
    constexpr size_t maxThreads = 256;
    std::thread threads[maxThreads];
    std::atomic<bool> go{start == Start::atOnce};
    size_t started = 0;
    for (size_t i = 1; i < count; ++i) {
        bool spawned = false;
        if (started < maxThreads) {
            try {
                threads[started] = std::thread([&work, &go, i] {
                    go.wait(false);
                    work(i);
                });
                ++started;
                spawned = true;
            } catch (const std::system_error &) {
            }
        }
        if (!spawned) {
            go.store(true); // the threads already there need not wait for this one
            go.notify_all();
            work(i);
        }
    }
    go.store(true);
    go.notify_all();
    if (count > 0) work(0);
    for (size_t t = 0; t < started; ++t) threads[t].join();
}
