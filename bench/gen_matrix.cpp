// gen_matrix ROWS COLS SEED LOW HIGH: writes a matrix file of random integers
// in [LOW, HIGH] to standard output, for the benchmarks.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

int main(int argc, char **argv) {
    if (argc != 6) {
        fputs("usage: gen_matrix ROWS COLS SEED LOW HIGH\n", stderr);
        return 2;
    }
    unsigned long rows = strtoul(argv[1], nullptr, 10), cols = strtoul(argv[2], nullptr, 10);
    std::mt19937_64 random(strtoull(argv[3], nullptr, 10));
    std::uniform_int_distribution<long> value(strtol(argv[4], nullptr, 10), strtol(argv[5], nullptr, 10));
    std::string line;
    printf("%lu %lu\n", rows, cols);
    for (unsigned long i = 0; i < rows; ++i) {
        line.clear();
        for (unsigned long j = 0; j < cols; ++j) {
            if (j) line += ' ';
            line += std::to_string(value(random));
        }
        line += '\n';
        fwrite(line.data(), 1, line.size(), stdout);
    }
    return ferror(stdout) || fflush(stdout) ? 1 : 0;
}
