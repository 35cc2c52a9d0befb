// The matrix product on one thread and on every CPU, GFLOP/s as a counter.
// Built up to three times: gemm_bench measures matcalc's kernel and the
// core's own limit (chains of multiply-adds), gemm_openblas_bench and
// gemm_blis_bench (where OpenBLAS and BLIS are installed) their dgemm, each
// with its best kernel for the CPU, which it names in the context. They are
// separate programs because a library's idle worker threads spin, and would
// slow whatever else ran in the process.
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cpu.h"
#include "matrix.h"
#include "product/multiply.h"

#if defined(MEASURE_OPENBLAS)
#include <cblas.h>
extern "C" void openblas_set_num_threads(int);
extern "C" char *openblas_get_corename(void);
#define MEASURE_BLAS 1
void setBlasThreads(int threads) { openblas_set_num_threads(threads); }
std::string blasKernelName() { return std::string("OpenBLAS ") + openblas_get_corename(); }
#elif defined(MEASURE_BLIS)
#include <blis.h>
#include <cblas.h>
#define MEASURE_BLAS 1
void setBlasThreads(int threads) { bli_thread_set_num_threads(threads); }
std::string blasKernelName() {
    bli_init(); // before it is asked, or it has no context for the kernel it was told to take
    return std::string("BLIS ") + bli_arch_string(bli_arch_query_id());
}
#endif

namespace {

// The CPUs this process may run on; CPU 0 alone where it can't be told.
std::vector<int> allowedCpus() {
    cpu_set_t mine;
    if (sched_getaffinity(0, sizeof mine, &mine) != 0) return {0};
    std::vector<int> cores;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
        if (CPU_ISSET(cpu, &mine)) cores.push_back(cpu);
    return cores;
}

unsigned cpus() { return unsigned(allowedCpus().size()); }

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

// The limit: what a core's multiply-adds reach when nothing else holds them
// up, 16 independent chains of vfmadd231pd (512-bit where the CPU has
// AVX-512, else 256-bit), on one core and on each CPU at once, as GFLOP/s:
// every figure above can be given as a fraction of it. A 512-bit step is 16
// vector multiply-adds of 8 lanes, 256 flops; a 256-bit one half that.
constexpr uint64_t limitSteps = 1 << 24;

#if defined(MATRIX_HAVE_AVX512)
__attribute__((target("avx512f"))) void fmaChains512(uint64_t steps) {
#define CHAINS(DO) DO(0) DO(1) DO(2) DO(3) DO(4) DO(5) DO(6) DO(7) DO(8) DO(9) DO(10) DO(11) DO(12) DO(13) DO(14) DO(15)
#define ONE(i) "vfmadd231pd %%zmm16, %%zmm17, %%zmm" #i "\n\t"
    asm volatile("vpxord %%zmm16, %%zmm16, %%zmm16\n\t"
                 "vpxord %%zmm17, %%zmm17, %%zmm17\n\t"
                 "1:\n\t" CHAINS(ONE) "dec %[steps]\n\t"
                 "jnz 1b\n\t"
                 : [steps] "+r"(steps)
                 :
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                   "xmm12", "xmm13", "xmm14", "xmm15", "xmm16", "xmm17", "cc");
#undef ONE
#undef CHAINS
}
#endif
#if defined(MATRIX_HAVE_AVX2)
__attribute__((target("avx2,fma"))) void fmaChains256(uint64_t steps) {
#define ONE(i) "vfmadd231pd %%ymm14, %%ymm15, %%ymm" #i "\n\t"
#define FOURTEEN(DO) DO(0) DO(1) DO(2) DO(3) DO(4) DO(5) DO(6) DO(7) DO(8) DO(9) DO(10) DO(11) DO(12) DO(13)
    // 14 chains and two sources: the 16 registers AVX2 has.
    asm volatile("vxorpd %%ymm14, %%ymm14, %%ymm14\n\t"
                 "vxorpd %%ymm15, %%ymm15, %%ymm15\n\t"
                 "1:\n\t" FOURTEEN(ONE) "dec %[steps]\n\t"
                 "jnz 1b\n\t"
                 : [steps] "+r"(steps)
                 :
                 : "xmm0", "xmm1", "xmm2", "xmm3", "xmm4", "xmm5", "xmm6", "xmm7", "xmm8", "xmm9", "xmm10", "xmm11",
                   "xmm12", "xmm13", "xmm14", "xmm15", "cc");
#undef FOURTEEN
#undef ONE
}
#endif

// The chains on this core: the flops done.
double runChains(uint64_t steps) {
#if defined(MATRIX_HAVE_AVX512)
    if (cpuHasAvx512f()) return fmaChains512(steps), double(steps) * 256;
#endif
#if defined(MATRIX_HAVE_AVX2)
    if (cpuHasAvx2() && cpuHasFma()) return fmaChains256(steps), double(steps) * 14 * 8;
#endif
    return 0;
}

// Keeps the calling thread to one CPU.
void pinTo(int cpu) {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu, &one);
    pthread_setaffinity_np(pthread_self(), sizeof one, &one);
}

// Runs job(i) (which returns the floating-point operations it did) at once
// on a thread for each CPU cores[i], kept to it, and returns the sum of the
// threads' rates, each timed on its own: a thread that starts late, or a CPU
// the host takes for a moment, costs only its own share.
template <typename Job>
double addedRates(const std::vector<int> &cores, const Job &job) {
    std::vector<std::thread> threads;
    std::vector<double> rate(cores.size());
    for (size_t i = 0; i < cores.size(); ++i)
        threads.emplace_back([&, i] {
            pinTo(cores[i]);
            const auto start = std::chrono::steady_clock::now();
            const double flops = job(i);
            rate[i] = flops / std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        });
    for (std::thread &thread : threads) thread.join();
    double sum = 0;
    for (double r : rate) sum += r;
    return sum;
}

void setMeanRate(benchmark::State &state, const std::vector<double> &rates) {
    double mean = 0;
    for (double r : rates) mean += r / double(rates.size());
    state.counters["GFLOP/s"] = benchmark::Counter(mean, benchmark::Counter::kDefaults, benchmark::Counter::kIs1000);
}

// The core's limit: chains of multiply-adds on one CPU, or on all at once.
void limit(benchmark::State &state, bool allCpus) {
    std::vector<int> cores = allowedCpus();
    if (!allCpus) cores.resize(1);
    std::vector<double> rates;
    for (auto _ : state) rates.push_back(addedRates(cores, [](size_t) { return runChains(limitSteps); }));
    if (rates.empty() || rates[0] == 0) return state.SkipWithError("this CPU has no vector multiply-add");
    setMeanRate(state, rates);
}
void limit_1core(benchmark::State &state) { limit(state, false); }
void limit_allcpus(benchmark::State &state) { limit(state, true); }
BENCHMARK(limit_1core)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(limit_allcpus)->Unit(benchmark::kMillisecond)->UseRealTime();

// One single-thread product on every CPU at once, each kept to its CPU and
// on matrices of its own: nothing shared, nothing waited for, so about the
// most a product divided among these cores could reach with this kernel and
// its blocks (each thread has the bandwidth and the power that all of them
// leave it). It holds three matrices a CPU: 15 CPUs at 4000 take 5.8 GB.
void matcalc_1thread_eachcpu(benchmark::State &state) {
    const size_t n = size_t(state.range(0));
    const std::vector<int> cores = allowedCpus();
    struct Own {
        Matrix *a, *b, *c;
    };
    std::vector<Own> own;
    for (size_t i = 0; i < cores.size(); ++i)
        own.push_back({randomMatrix(n, unsigned(2 * i + 1)), randomMatrix(n, unsigned(2 * i + 2)), touchedMatrix(n)});
    std::vector<double> rates;
    for (auto _ : state)
        rates.push_back(addedRates(cores, [&](size_t i) {
            multiplyIntoWith(own[i].a, own[i].b, own[i].c, 1, nullptr);
            return 2.0 * double(n) * double(n) * double(n);
        }));
    for (Own &m : own) matrix_release(m.a), matrix_release(m.b), matrix_release(m.c);
    setMeanRate(state, rates);
}
BENCHMARK(matcalc_1thread_eachcpu)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
#else
// threads 0: one per CPU.
void blasKernel(benchmark::State &state, int threads) {
    size_t n = size_t(state.range(0));
    Matrix *a = randomMatrix(n, 1), *b = randomMatrix(n, 2);
    std::vector<double> c(n * n);
    setBlasThreads(threads ? threads : int(cpus()));
    for (auto _ : state) {
        cblas_dgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(n), int(n), int(n), 1.0, a->values[0],
                    int(n), b->values[0], int(n), 0.0, c.data(), int(n));
        benchmark::DoNotOptimize(c[0]);
    }
    setFlops(state, n);
    // Whole numbers this small give the same bits in any order of summing:
    // the library's result is matcalc's.
    Matrix *ours = matrix_alloc(uint32_t(n), uint32_t(n));
    multiplyIntoWith(a, b, ours, cpus(), nullptr);
    if (memcmp(ours->values[0], c.data(), n * n * sizeof(double)) != 0) state.SkipWithError("a result unlike matcalc's");
    matrix_release(ours), matrix_release(a), matrix_release(b);
}
void blas_1thread(benchmark::State &state) { blasKernel(state, 1); }
void blas_allcpus(benchmark::State &state) { blasKernel(state, 0); }
void blas_8threads(benchmark::State &state) { blasKernel(state, 8); }
BENCHMARK(blas_1thread)->Arg(500)->Arg(1000)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(blas_allcpus)->Arg(1000)->Arg(2000)->Arg(4000)->Arg(8000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(blas_8threads)->Arg(2000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();

// A library picks its kernel as it loads, from the CPU and its own
// environment variables. Where the CPU has AVX-512, the program starts
// itself again with the variables that take the library's AVX-512 kernel
// (OpenBLAS's SkylakeX, with its own cache sizes; BLIS 0.9's skx, its
// number 0, which on AMD's CPUs it would not pick itself).
void takeTheBestKernel(char **argv) {
#if defined(MATRIX_HAVE_AVX512)
    if (!cpuHasAvx512f() || getenv("GEMM_BENCH_KERNEL_CHOSEN")) return;
    setenv("GEMM_BENCH_KERNEL_CHOSEN", "1", 1);
#if defined(MEASURE_OPENBLAS)
    setenv("OPENBLAS_CORETYPE", "SkylakeX", 1);
    unsetenv("OPENBLAS_L2_SIZE");
#else
    setenv("BLIS_ARCH_TYPE", "0", 1);
#endif
    execv("/proc/self/exe", argv);
    perror("gemm_bench: /proc/self/exe");
#else
    (void)argv;
#endif
}
#endif

} // namespace

int main(int argc, char **argv) {
#if defined(MEASURE_BLAS)
    takeTheBestKernel(argv);
    benchmark::AddCustomContext("kernel", blasKernelName());
#else
    benchmark::AddCustomContext("kernel", std::string("matcalc ") + bestKernelPlan().name);
#endif
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}

