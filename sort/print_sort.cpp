#include <unistd.h>

#include "sort.h"
#include "write_all.h"

namespace {

bool writeOut(char *data, size_t size) {
    iovec piece{data, size};
    return writeAll(STDOUT_FILENO, &piece, 1);
}

// Writes value as "%d\n" and returns the end.
char *formatLine(char *out, int32_t value) {
    uint32_t magnitude = value < 0 ? 0u - uint32_t(value) : uint32_t(value);
    if (value < 0) *out++ = '-';
    char digits[10];
    int length = 0;
    do {
        digits[length++] = char('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude);
    while (length) *out++ = digits[--length];
    *out++ = '\n';
    return out;
}

} // namespace

bool printSort(const int32_t *table, int32_t size) {
    static char buffer[1 << 16];
    const size_t longestLine = 12; // "-2147483648\n"
    size_t used = 0;
    for (int32_t i = 0; i < size; ++i) {
        if (used + longestLine > sizeof buffer) {
            if (!writeOut(buffer, used)) return false;
            used = 0;
        }
        used = size_t(formatLine(buffer + used, table[i]) - buffer);
    }
    return writeOut(buffer, used);
}
