// bubbleSort against the textbook form on random ints from the whole range.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "sort.h"
#include "textbook_sort.h"

namespace {

// The seed is fixed, so benchmarks given the same count sort exactly the same numbers and their
// times can be compared.
std::vector<int32_t> randomInts(size_t count) {
    std::mt19937 random(42);
    std::uniform_int_distribution<int32_t> any(INT32_MIN, INT32_MAX);
    std::vector<int32_t> v(count);
    for (int32_t &x : v) x = any(random);
    return v;
}

void textbook(benchmark::State &state) {
    const std::vector<int32_t> input = randomInts(size_t(state.range(0)));
    std::vector<int32_t> work;
    for (auto _ : state) {
        // The textbook sort works in place, so the input is copied back before each run, or later
        // runs would get sorted data. The copy is inside the timed region.
        work = input;
        textbookBubbleSort(work.data(), int32_t(work.size()));
        benchmark::DoNotOptimize(work.data());
    }
    // After the timed loop, work still holds the last sorted result, which is checked once against
    // bubbleSort's.
    int32_t *ours = bubbleSort(input.data(), int32_t(input.size()));
    if (memcmp(ours, work.data(), input.size() * sizeof(int32_t)) != 0)
        state.SkipWithError("outputs differ");
    free(ours);
}

// One thread, then as many workers as numsort would take (all the CPUs for
// large inputs).
void wavefront(benchmark::State &state) {
    const std::vector<int32_t> input = randomInts(size_t(state.range(0)));
    for (auto _ : state) {
        // The input stays unsorted, so no copy is needed here. The result is a separate array the
        // caller must free, and freeing it is timed as well.
        int32_t *sorted = bubbleSortWith(input.data(), int32_t(input.size()), 1);
        benchmark::DoNotOptimize(sorted);
        free(sorted);
    }
}

void wavefrontOnEveryCore(benchmark::State &state) {
    const std::vector<int32_t> input = randomInts(size_t(state.range(0)));
    for (auto _ : state) {
        int32_t *sorted = bubbleSort(input.data(), int32_t(input.size()));
        benchmark::DoNotOptimize(sorted);
        free(sorted);
    }
}

// A given number of workers, to see how the passes scale across cores.
void wavefrontOnWorkers(benchmark::State &state) {
    const std::vector<int32_t> input = randomInts(size_t(state.range(0)));
    for (auto _ : state) {
        int32_t *sorted = bubbleSortWith(input.data(), int32_t(input.size()), unsigned(state.range(1)));
        benchmark::DoNotOptimize(sorted);
        free(sorted);
    }
}

} // namespace

// The textbook form makes n(n - 1) / 2 comparisons: about 450 million for 30000 values, and nearly
// 19 times that for 130000.
BENCHMARK(textbook)->Arg(1000)->Arg(30000)->Unit(benchmark::kMillisecond);
BENCHMARK(wavefront)->Arg(1000)->Arg(30000)->Arg(130000)->Unit(benchmark::kMillisecond);
// Real time, because the default CPU time is the main thread's and would leave out work done on
// other threads.
BENCHMARK(wavefrontOnEveryCore)->Arg(30000)->Arg(130000)->Unit(benchmark::kMillisecond)->UseRealTime();
// The product gives five runs of 130000 values, range(1) being the worker count.
BENCHMARK(wavefrontOnWorkers)->ArgsProduct({{130000}, {2, 4, 8, 12, 15}})->Unit(benchmark::kMillisecond)->UseRealTime();
