// ordalin: prints its built-in table in ascending order; arguments are ignored.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "sort.h"

int main() {
    static const int32_t builtIn[6] = {1234, 54, 234, 786, 45, 1};
    int32_t table[6];
    memcpy(table, builtIn, sizeof table);
    int32_t *sorted = bubbleSort(table, 6);
    if (!sorted) {
        fputs("ordalin: out of memory\n", stderr);
        return 1;
    }
    if (!printSort(sorted, 6)) {
        fprintf(stderr, "ordalin: write error: %s\n", strerror(errno));
        return 1;
    }
    return 0;
}
