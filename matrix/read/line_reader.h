// The general line reader: the reference for every rule of a matrix file's
// lines. The fast path (plain_line.h) reads only lines it can prove plain and
// leaves every other line, and every message, to this reader.
#pragma once

#include <cstdint>

#include "plain_number.h"
#include "read_int32.h"
#include "text_rules.h"

struct LineValues {
    uint64_t count = 0;
    bool outOfRange = false;
    uint64_t plainTokens = 0; // of them read without a branch on their digits, for the tests
};

// Reads the values of the line at p, storing the first `capacity` of them in
// `out` when Store is set and counting them all, and returns the start of the
// next line. Tokens are split at separators; white-space tokens count as
// values (zeros) only once a real value follows them on the line. A value out
// of the signed 32-bit range ends the reading of the line.
template <bool Store>
const char *readLine(const char *p, const char *end, double *out, uint64_t capacity, LineValues &line) {
    uint64_t blanks = 0;
    for (;;) {
        while (p < end && isTokenSeparator(*p)) ++p;
        if (p == end) return p;
        if (*p == lineEnd) return p + 1;
        const char *token = p;

        // The common token, away from the end of the block: read without a
        // branch on its digits.
        if (end - p >= 18 && blanks == 0) {
            const PlainNumber number = readPlainNumber(p);
            if (isWholePlainToken(number)) {
                if (Store && line.count < capacity) out[line.count] = number.value;
                ++line.count;
                ++line.plainTokens;
                p = number.digits + number.length;
                continue;
            }
        }

        // Anything else is read as atoi reads it.
        while (p < end && !isTokenSeparator(*p) && *p != lineEnd) ++p;
        if (allSpace(token, p)) {
            ++blanks;
            continue;
        }
        for (; blanks > 0; --blanks, ++line.count)
            if (Store && line.count < capacity) out[line.count] = 0.0;
        int32_t value = 0;
        if (!readInt32(token, p, &value)) line.outOfRange = true;
        if (Store && line.count < capacity) out[line.count] = double(value);
        ++line.count;
        if (line.outOfRange) return nextLineStart(p, end);
    }
}
