// The characters that shape a matrix file. Every reader, the general one and
// the fast paths, splits by these and nothing else: tokens are separated by
// `tokenSeparator` alone (a tab is no separator), and lines end at `lineEnd`.
// A token made only of white space (isSpace, as atoi skips it) is no value at
// the end of a line.
#pragma once

#include <cstring>

#include "read_int32.h"

constexpr char tokenSeparator = ' ';
constexpr char lineEnd = '\n';

// The start of the line after the one at p, or end.
inline const char *nextLineStart(const char *p, const char *end) {
    const void *feed = memchr(p, lineEnd, size_t(end - p));
    return feed ? static_cast<const char *>(feed) + 1 : end;
}

// Whether [begin, end) holds white space only.
inline bool allSpace(const char *begin, const char *end) {
    for (const char *p = begin; p < end; ++p)
        if (!isSpace(*p)) return false;
    return true;
}
