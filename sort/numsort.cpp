// numsort N1 N2 ...: prints the numbers on the command line in ascending order.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "read_argument.h"
#include "sort.h"

// Nothing reaches standard output until every argument has been read and sorted, so a bad number
// or a lack of memory leaves it empty.
int main(int argc, char **argv) {
    int32_t count = argc > 1 ? argc - 1 : 0;
    // The extra byte keeps the request above zero, so with no arguments a null still means
    // failure.
    int32_t *numbers = static_cast<int32_t *>(malloc(size_t(count) * sizeof(int32_t) + 1));
    int32_t *sorted = nullptr;
    if (numbers) {
        // fault counts from the first number: fault 1 is argv[2].
        const int32_t fault = readArguments(argv + 1, count, numbers);
        if (fault < count) {
            fprintf(stderr, "numsort: %s: out of range\n", argv[fault + 1]);
            return 1;
        }
        sorted = bubbleSort(numbers, count);
    }
    if (!sorted) {
        fputs("numsort: out of memory\n", stderr);
        return 1;
    }
    if (!printSort(sorted, count)) {
        fprintf(stderr, "numsort: write error: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
