#include <unistd.h>

#include "decimal.h"
#include "sort.h"
#include "write_all.h"

namespace {

bool writeOut(char *data, size_t size) {
    iovec piece{data, size};
    return writeAll(STDOUT_FILENO, &piece, 1);
}

// Writes value as "%d\n" and returns the end.
char *formatLine(char *out, int32_t value) {
    out = writeInt32(out, value);
    *out++ = '\n';
    return out;
}

} // namespace

bool printSort(const int32_t *table, int32_t size) {
    static char buffer[1 << 16];
    const size_t longestLine = 14; // "-2147483648\n", and the scratch bytes of writeInt32's stores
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
