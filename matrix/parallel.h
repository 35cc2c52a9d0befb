// Running independent pieces of work on several threads.
#pragma once

#include <cstddef>
#include <system_error>
#include <thread>

// The CPUs this process may run on (its affinity mask), at least 1.
unsigned usableCpus();

// Runs work(0) .. work(count - 1), each on a thread of its own but work(0),
// which runs on the calling thread, and returns when all are done. Work whose
// thread can't be started runs on the calling thread, so it always runs.
template <class Work> void runInParallel(size_t count, const Work &work) {
    constexpr size_t maxThreads = 256;
    std::thread threads[maxThreads];
    size_t started = 0;
    for (size_t i = 1; i < count; ++i) {
        bool spawned = false;
        if (started < maxThreads) {
            try {
                threads[started] = std::thread([&work, i] { work(i); });
                ++started;
                spawned = true;
            } catch (const std::system_error &) {
            }
        }
        if (!spawned) work(i);
    }
    if (count > 0) work(0);
    for (size_t t = 0; t < started; ++t) threads[t].join();
}
