#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "matrix_io.h"
#include "number_text.h"

namespace {

bool writeAll(int fd, const char *data, size_t size) {
    while (size > 0) {
        ssize_t n = write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += n;
        size -= size_t(n);
    }
    return true;
}

} // namespace

bool writeMatrix(int fd, const Matrix *m) {
    static char buffer[1 << 20];
    const size_t room = sizeof buffer - maxFormattedLength - 2;
    size_t used = size_t(snprintf(buffer, sizeof buffer, "%d %d\n", int(m->rows), int(m->cols)));
    for (uint32_t i = 0; i < m->rows; ++i) {
        const double *row = m->values[i];
        for (uint32_t j = 0; j < m->cols; ++j) {
            if (used > room) {
                if (!writeAll(fd, buffer, used)) return false;
                used = 0;
            }
            char *end = formatG(buffer + used, row[j]);
            *end++ = ' ';
            used = size_t(end - buffer);
        }
        if (used > room) {
            if (!writeAll(fd, buffer, used)) return false;
            used = 0;
        }
        buffer[used++] = '\n';
    }
    return writeAll(fd, buffer, used);
}

bool printMatrix(const Matrix *m) { return writeMatrix(STDOUT_FILENO, m); }
