// Linux's files of a CPU's caches, read from a root given, so that the tests
// read fixture trees on every system.
#include "system.h"

#include <cstdio>
#include <cstdlib>

#include "small_file.h"

CacheSizes cacheSizesInFiles(const char *cacheDir) {
    CacheSizes sizes;
    // Linux lists a CPU's caches from index0 up, without gaps; no CPU has
    // more than a few.
    for (int index = 0; index < 16; ++index) {
        char dir[pathRoom], level[32], type[32], size[32];
        if (snprintf(dir, sizeof dir, "%s/index%d", cacheDir, index) >= int(sizeof dir)) break;
        if (!readSmallFileIn(dir, "level", level, sizeof level)) break;
        if (!readSmallFileIn(dir, "type", type, sizeof type) || !readSmallFileIn(dir, "size", size, sizeof size))
            continue;
        if (strncmp(type, "Instruction", 11) == 0) continue;
        char *unit = nullptr;
        const unsigned long long number = strtoull(size, &unit, 10);
        const int shift = *unit == 'K' ? 10 : *unit == 'M' ? 20 : *unit == 'G' ? 30 : 0;
        const size_t bytes = size_t(number) << shift;
        switch (atoi(level)) {
        case 1: sizes.l1d = bytes; break;
        case 2: sizes.l2 = bytes; break;
        case 3: sizes.l3 = bytes; break;
        default: break;
        }
    }
    return sizes;
}
