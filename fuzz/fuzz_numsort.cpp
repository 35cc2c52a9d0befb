// numsort's reading of its arguments and its sort: the input is split at NUL
// bytes into arguments. Every argument in range reads as atoi reads it, and
// the sorted copy is ascending and a permutation of the input.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "read_argument.h"
#include "sort.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), size);
    std::vector<int32_t> values;
    size_t at = 0;
    while (at <= text.size()) {
        size_t end = text.find('\0', at);
        if (end == std::string::npos) end = text.size();
        std::string argument = text.substr(at, end - at);
        int32_t value = 0;
        if (readArgument(argument.c_str(), &value)) {
            // In range, so strtol reads the same number.
            long expected = strtol(argument.c_str(), nullptr, 10);
            if (expected != value) abort();
            values.push_back(value);
        }
        at = end + 1;
    }
    int32_t *sorted = bubbleSort(values.data(), int32_t(values.size()));
    if (!sorted) abort();
    std::vector<int32_t> expected = values;
    std::sort(expected.begin(), expected.end());
    if (!std::equal(expected.begin(), expected.end(), sorted)) abort();
    free(sorted);
    return 0;
}
