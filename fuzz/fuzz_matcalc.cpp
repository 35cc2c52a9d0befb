// The whole matcalc path on two fuzzed files: the first byte picks the
// operation, the rest is split at the first NUL into the two files. An
// accepted run prints the header and then `rows` lines of `cols` values,
// each followed by a space; a failed one prints nothing. A product is the
// plain loop's, bit for bit, whatever values the files hold.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture_stderr.h"
#include "matrix.h"
#include "print/print.h"
#include "read/read.h"
#include "test_matrices.h"

namespace {

// The printed form, checked line by line against the shape.
bool wellPrinted(const std::string &out, const Matrix *m) {
    char header[32];
    snprintf(header, sizeof header, "%d %d\n", int(m->rows), int(m->cols));
    if (out.compare(0, strlen(header), header) != 0) return false;
    size_t at = strlen(header);
    for (uint32_t i = 0; i < m->rows; ++i) {
        for (uint32_t j = 0; j < m->cols; ++j) {
            size_t space = out.find(' ', at);
            if (space == std::string::npos || space == at || out.find('\n', at) < space) return false;
            at = space + 1;
        }
        if (at >= out.size() || out[at] != '\n') return false;
        ++at;
    }
    return at == out.size();
}

std::string printToMemory(const Matrix *m) {
    int fd = memfd_create("out", 0);
    if (fd < 0 || !writeMatrix(fd, m)) abort();
    std::string text;
    char block[65536];
    for (off_t at = 0;;) {
        ssize_t n = pread(fd, block, sizeof block, at);
        if (n <= 0) break;
        text.append(block, size_t(n));
        at += n;
    }
    close(fd);
    return text;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size < 1) return 0;
    const int operation = data[0] % 3;
    const char *rest = reinterpret_cast<const char *>(data + 1);
    size_t length = size - 1;
    const char *split = static_cast<const char *>(memchr(rest, '\0', length));
    size_t firstLength = split ? size_t(split - rest) : length;
    beginCapture();
    Matrix *a = parseMatrix("a", rest, firstLength);
    Matrix *b = split ? parseMatrix("b", split + 1, length - firstLength - 1) : nullptr;
    endCapture();
    Matrix *result = nullptr;
    bool skip = !a || (operation != 2 && !b);
    // Products of tiny files can ask for any amount of memory; leave those out.
    if (!skip && operation == 1 && a->cols == b->rows && uint64_t(a->rows) * b->cols > (1u << 16)) skip = true;
    if (!skip) {
        if (operation == 2) {
            result = matrix_transpose(a);
        } else {
            result = operation == 0 ? matrix_add(a, b) : matrix_mult(a, b);
            bool fits = operation == 0 ? a->rows == b->rows && a->cols == b->cols : a->cols == b->rows;
            if ((result != nullptr) != fits) abort();
            // The plain loop where it takes no longer than a few milliseconds:
            // a product of many rows without columns still walks every row.
            if (result && operation == 1 && uint64_t(a->rows) * (uint64_t(b->cols) * a->cols + 1) <= (1u << 22) &&
                !sameBits(cells(result), plainProduct(a, b)))
                abort();
        }
    }
    if (result && uint64_t(result->rows) * result->cols <= (1u << 16) && result->rows <= (1u << 16))
        if (!wellPrinted(printToMemory(result), result)) abort();
    for (Matrix *m : {a, b, result})
        if (m) matrix_release(m);
    return 0;
}
