// The matrix reader on arbitrary bytes. An accepted text has the shape of
// its header and only whole values within the signed 32-bit range; a rejected
// one has exactly one message, naming the text and a line that exists.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "capture_stderr.h"
#include "read/read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    beginCapture();
    Matrix *m = parseMatrix("fuzz", text, size);
    std::string err = endCapture();
    size_t lines = 1;
    for (size_t i = 0; i < size; ++i) lines += text[i] == '\n';

    if (m) {
        if (!err.empty()) abort();
        for (uint32_t i = 0; i < m->rows && m->cols > 0; ++i)
            for (uint32_t j = 0; j < m->cols; ++j) {
                double v = m->values[i][j];
                if (v != std::floor(v) || v < INT32_MIN || v > INT32_MAX || std::signbit(v) != (v < 0)) abort();
            }
        matrix_release(m);
        return 0;
    }
    unsigned long long line = 0;
    int consumed = 0;
    if (sscanf(err.c_str(), "matcalc: fuzz:%llu: %n", &line, &consumed) != 1 || consumed == 0) abort();
    if (line < 1 || line > lines + 1) abort();
    if (err.find('\n') != err.size() - 1) abort(); // one line
    return 0;
}
