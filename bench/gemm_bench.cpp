// The matrix product on one thread and on every CPU, GFLOP/s as a counter.
// Built twice: gemm_bench measures matcalc's kernel, gemm_openblas_bench
// (where OpenBLAS is installed) measures OpenBLAS dgemm. They are separate
// programs because OpenBLAS's idle worker threads spin, and would slow
// whatever else ran in the same process.
#include <benchmark/benchmark.h>
#include <sched.h>

#include <cstring>
#include <random>
#include <vector>

#include "matrix.h"
#include "multiply.h"

#if defined(MEASURE_OPENBLAS)
#include <cblas.h>
extern "C" void openblas_set_num_threads(int);
#endif

namespace {

unsigned cpus() {
    cpu_set_t set;
    return sched_getaffinity(0, sizeof set, &set) == 0 ? unsigned(CPU_COUNT(&set)) : 1;
}

Matrix *randomMatrix(size_t n, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> value(-1000, 1000);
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

#if !defined(MEASURE_OPENBLAS)
// The result, written once before the clock starts, as OpenBLAS's is: the
// first touch of fresh pages belongs to the program's run, not the kernel's.
Matrix *touchedMatrix(size_t n) {
    Matrix *m = matrix_alloc(uint32_t(n), uint32_t(n));
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) m->values[i][j] = 0.0;
    return m;
}

void matcalcKernel(benchmark::State &state, bool allCpus) {
    size_t n = size_t(state.range(0));
    Matrix *a = randomMatrix(n, 1), *b = randomMatrix(n, 2), *c = touchedMatrix(n);
    for (auto _ : state) {
        multiplyIntoWith(a, b, c, allCpus ? cpus() : 1, Kernel::best);
        benchmark::DoNotOptimize(c->values[0][0]);
    }
    setFlops(state, n);
    matrix_release(a), matrix_release(b), matrix_release(c);
}
void matcalc_1thread(benchmark::State &state) { matcalcKernel(state, false); }
void matcalc_allcpus(benchmark::State &state) { matcalcKernel(state, true); }

void portableKernel(benchmark::State &state) {
    size_t n = size_t(state.range(0));
    Matrix *a = randomMatrix(n, 1), *b = randomMatrix(n, 2), *c = touchedMatrix(n);
    for (auto _ : state) {
        multiplyIntoWith(a, b, c, 1, Kernel::portable);
        benchmark::DoNotOptimize(c->values[0][0]);
    }
    setFlops(state, n);
    matrix_release(a), matrix_release(b), matrix_release(c);
}

BENCHMARK(matcalc_1thread)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(matcalc_allcpus)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(portableKernel)->Arg(500)->Unit(benchmark::kMillisecond)->UseRealTime();
#else
void openblasKernel(benchmark::State &state, bool allCpus) {
    size_t n = size_t(state.range(0));
    Matrix *a = randomMatrix(n, 1), *b = randomMatrix(n, 2);
    std::vector<double> c(n * n);
    openblas_set_num_threads(allCpus ? int(cpus()) : 1);
    for (auto _ : state) {
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(n), int(n), int(n), 1.0, a->values[0],
                    int(n), b->values[0], int(n), 0.0, c.data(), int(n));
        benchmark::DoNotOptimize(c[0]);
    }
    setFlops(state, n);
    matrix_release(a), matrix_release(b);
}
void openblas_1thread(benchmark::State &state) { openblasKernel(state, false); }
void openblas_allcpus(benchmark::State &state) { openblasKernel(state, true); }
BENCHMARK(openblas_1thread)->Arg(500)->Arg(1000)->Arg(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(openblas_allcpus)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

} // namespace

