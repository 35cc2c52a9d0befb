// The reader and the printer: parsing a matrix text from memory, formatting
// values as "%g", and writing a whole matrix to /dev/null. Run it under
// `taskset -c 0` for one core; it uses every CPU it is given.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "matrix.h"
#include "print/print.h"
#include "read/read.h"
#include "print/number_text.h"

namespace {

// An n x n matrix of values in [low, high]: small ones by default, or from
// anywhere in the 32-bit range.
std::string matrixText(int n, long low = -1000, long high = 1000) {
    std::mt19937 random(3);
    std::uniform_int_distribution<long> value(low, high);
    std::string text = std::to_string(n) + " " + std::to_string(n) + "\n";
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) text += std::to_string(value(random)) + (j + 1 < n ? " " : "\n");
    }
    return text;
}

// Each matrix read is released again. One of 1000 x 1000 (8 MB) then comes
// back from malloc's heap, so the figure is the parser's own; one of
// 4000 x 4000 is mapped afresh each time, as in matcalc, and the figure
// includes the first touch of its 128 MB.
void parseText(benchmark::State &state, const std::string &text) {
    for (auto _ : state) {
        Matrix *m = parseMatrix("bench", text.data(), text.size());
        benchmark::DoNotOptimize(m);
        matrix_release(m);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(text.size()));
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0) * state.range(0));
}
void parse(benchmark::State &state) { parseText(state, matrixText(int(state.range(0)))); }
void parseWholeRange(benchmark::State &state) {
    parseText(state, matrixText(int(state.range(0)), -2147483648l, 2147483647l));
}

// formatRun (the printer's) over 64 Ki whole values drawn from [low, high], times `scale`.
void formatValues(benchmark::State &state, long low, long high, double scale = 1) {
    std::mt19937 random(4);
    std::uniform_int_distribution<long> value(low, high);
    std::vector<double> values(1 << 16);
    for (double &v : values) v = double(value(random)) * scale;
    std::vector<char> out(values.size() * (maxFormattedLength + 1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(formatRun(out.data(), values.data(), values.size()));
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(values.size()));
}
void formatSmall(benchmark::State &state) { formatValues(state, -2000, 2000); }
void formatLarge(benchmark::State &state) { formatValues(state, -2000000000l, 2000000000l); }
// The size of the products of values from the whole 32-bit range: about 2^67.
void formatProducts(benchmark::State &state) { formatValues(state, -(1l << 62), 1l << 62, 32); }

void printToNull(benchmark::State &state) {
    Matrix *m = parseMatrix("bench", matrixText(int(state.range(0))).c_str(), matrixText(int(state.range(0))).size());
    int null = open("/dev/null", O_WRONLY);
    for (auto _ : state) benchmark::DoNotOptimize(writeMatrix(null, m));
    close(null);
    state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0) * state.range(0));
}

} // namespace

BENCHMARK(parse)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(formatSmall);
BENCHMARK(parseWholeRange)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(formatLarge);
BENCHMARK(formatProducts);
BENCHMARK(printToNull)->Arg(1000)->Arg(4000)->Unit(benchmark::kMillisecond)->UseRealTime();
