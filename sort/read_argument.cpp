#include "read_argument.h"

#include <algorithm>
#include <cstring>

#include "read_int32.h"
#include "workers.h"

bool readArgument(const char *text, int32_t *value) { return readInt32(text, text + strlen(text), value); }

int32_t readArgumentsWith(const char *const *texts, int32_t count, int32_t *values, unsigned workers) {
    constexpr size_t maxParts = mostWorkers;
    const size_t parts = std::clamp<size_t>(workers, 1, maxParts);
    auto startOf = [&](size_t part) { return int32_t(int64_t(count) * int64_t(part) / int64_t(parts)); };
    // Each part stops at its own first fault; the parts lie in order, so the
    // first part that found one holds the first of all.
    int32_t firstFault[maxParts];
    forEachInParallel("numsort: arguments read", parts, unsigned(parts), [&](size_t part) {
        const int32_t end = startOf(part + 1);
        int32_t i = startOf(part);
        while (i < end && readArgument(texts[i], &values[i])) ++i;
        firstFault[part] = i < end ? i : count;
    });
    for (size_t part = 0; part < parts; ++part)
        if (firstFault[part] < count) return firstFault[part];
    return count;
}

int32_t readArguments(const char *const *texts, int32_t count, int32_t *values) {
    // A worker for each 4096 texts, a hundred microseconds or more of reading.
    return readArgumentsWith(texts, count, values, workersFor({.units = count > 0 ? uint64_t(count) : 0, .perWorker = 1 << 12}));
}
