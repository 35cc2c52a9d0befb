// The matrix product on one thread and on every CPU, GFLOP/s as a counter.
// Built up to three times: gemm_bench measures matcalc's kernel,
// gemm_openblas_bench and gemm_blis_bench (where OpenBLAS and BLIS are
// installed) their dgemm. They are separate programs because a library's
// idle worker threads spin, and would slow whatever else ran in the process.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstring>
#include <random>
#include <vector>

#include "matrix.h"
#include "product/multiply.h"

#if defined(MEASURE_OPENBLAS)
#include <cblas.h>
extern "C" void openblas_set_num_threads(int);
#define MEASURE_BLAS 1
void setBlasThreads(int threads) { openblas_set_num_threads(threads); }
#elif defined(MEASURE_BLIS)
#include <blis.h>
#include <cblas.h>
#define MEASURE_BLAS 1
void setBlasThreads(int threads) { bli_thread_set_num_threads(threads); }
#endif

namespace {

unsigned cpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 1;
}

// Whole numbers within +-bound: within +-1000 every product is exact, and
// matcalc takes its fused kernel; within the int range products round, and it
// takes its general one.
Matrix *randomMatrix(size_t n, unsigned seed, int bound = 1000) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(-bound, bound);
    Matrix *m = matrix_alloc(uint32_t(n), uint32_t(n));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) m->values[i][j] = value(random);
    return m;
}

void setFlops(benchmark::State &state, size_t n) {
    state.counters["GFLOP/s"] = benchmark::Counter(2.0 * double(n) * double(n) * double(n),
                                                   benchmark::Counter::kIsIterationInvariantRate,
                                                   benchmark::Counter::kIs1000);
}

#if !defined(MEASURE_BLAS)
// The result, written once before the clock starts, as OpenBLAS's is: the
// first touch of fresh pages belongs to the program's run, not the kernel's.
Matrix *touchedMatrix(size_t n) {
    Matrix *m = matrix_alloc(uint32_t(n), uint32_t(n));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) m->values[i][j] = 0.0;
    return m;
}

void matcalcKernel(benchmark::State &state, bool allCpus, int bound = 1000) {
    size_t n = size_t(state.range(0));
    Matrix *a = randomMatrix(n, 1, bound), *b = randomMatrix(n, 2, bound), *c = touchedMatrix(n);
    for (auto _ : state) {
        multiplyIntoWith(a, b, c, allCpus ? cpus() : 1, nullptr);
        benchmark::DoNotOptimize(c->values[0][0]);
    }
    setFlops(state, n);
    matrix_release(a), matrix_release(b), matrix_release(c);
}
void matcalc_1thread(benchmark::State &state) { matcalcKernel(state, false); }
void matcalc_allcpus(benchmark::State &state) { matcalcKernel(state, true); }
// Products that round: the general kernel, each product rounded then added.
void matcalc_1thread_rounding(benchmark::State &state) { matcalcKernel(state, false, INT32_MAX); }

// The product in bands of range(1) rows, each band final before the next
// starts, as matcalc prints a product: the figure beside matcalc_allcpus's
// is what the bands themselves cost. b is used up by a product in bands
// (packed in place), so each run takes a fresh copy, off the clock.
bool bandDone(void *, size_t) { return true; }
void matcalc_inbands(benchmark::State &state) {
    const size_t n = size_t(state.range(0)), height = size_t(state.range(1));
    Matrix *a = randomMatrix(n, 1), *b = randomMatrix(n, 2), *c = touchedMatrix(n), *used = touchedMatrix(n);
    std::vector<size_t> ends;
    for (size_t end = height; end < n; end += height) ends.push_back(end);
    ends.push_back(n);
    for (auto _ : state) {
        state.PauseTiming();
        for (size_t i = 0; i < n; ++i) memcpy(used->values[i], b->values[i], n * sizeof(double));
        state.ResumeTiming();
        multiplyIntoInBands(a, used, c, cpus(), ends.data(), ends.size(), bandDone, nullptr, nullptr);
        benchmark::DoNotOptimize(c->values[0][0]);
    }
    setFlops(state, n);
    matrix_release(a), matrix_release(b), matrix_release(c), matrix_release(used);
}

void portableKernel(benchmark::State &state) {
    size_t n = size_t(state.range(0));
    Matrix *a = randomMatrix(n, 1), *b = randomMatrix(n, 2), *c = touchedMatrix(n);
    for (auto _ : state) {
        multiplyIntoWith(a, b, c, 1, &kernelPlan(Kernel::portable));
        benchmark::DoNotOptimize(c->values[0][0]);
    }
    setFlops(state, n);
    matrix_release(a), matrix_release(b), matrix_release(c);
}

BENCHMARK(matcalc_1thread)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(matcalc_1thread_rounding)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(matcalc_allcpus)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(matcalc_inbands)
    ->Args({2000, 2000})
    ->Args({2000, 504})
    ->Args({2000, 96})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(portableKernel)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();
#else
void blasKernel(benchmark::State &state, bool allCpus) {
    size_t n = size_t(state.range(0));
    Matrix *a = randomMatrix(n, 1), *b = randomMatrix(n, 2);
    std::vector<double> c(n * n);
    setBlasThreads(allCpus ? int(cpus()) : 1);
    for (auto _ : state) {
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(n), int(n), int(n), 1.0, a->values[0],
                    int(n), b->values[0], int(n), 0.0, c.data(), int(n));
        benchmark::DoNotOptimize(c[0]);
    }
    setFlops(state, n);
    matrix_release(a), matrix_release(b);
}
void blas_1thread(benchmark::State &state) { blasKernel(state, false); }
void blas_allcpus(benchmark::State &state) { blasKernel(state, true); }
BENCHMARK(blas_1thread)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(blas_allcpus)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

} // namespace

