// The characters that shape a matrix file, in one place. Every reader, the
// general one and the fast paths, splits by these and nothing else, and the
// tests build their lines from them: tokens are separated by any of
// `tokenSeparators` (a tab is none), and lines end at `lineEnd`. A token made
// only of white space (isSpace, as atoi skips it) is no value at the end of a
// line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "read_int32.h"

constexpr char tokenSeparators[] = {' '};
constexpr char lineEnd = '\n';

constexpr bool isTokenSeparator(char c) {
    for (char separator : tokenSeparators)
        if (c == separator) return true;
    return false;
}

// The fast paths find tokens by their bytes' classes (separator, digit,
// minus) and lines by their end, so no byte may be of two of them.
constexpr bool separatorsAreOnlySeparators() {
    for (char separator : tokenSeparators)
        if (separator == lineEnd || separator == '-' || isDigit(separator)) return false;
    return true;
}
static_assert(separatorsAreOnlySeparators(), "a separator may not be a line end, a minus or a digit");

#if defined(__SSE2__)
// The separators among 16 bytes, one bit per byte: the masks of the fast
// paths (plain_line.h, plain_line_avx2.cpp) are made of this.
inline uint32_t separatorBits(__m128i bytes) {
    __m128i found = _mm_setzero_si128();
    for (char separator : tokenSeparators) found = _mm_or_si128(found, _mm_cmpeq_epi8(bytes, _mm_set1_epi8(separator)));
    return uint32_t(_mm_movemask_epi8(found));
}
#endif

// The line end of the line at p, or null when it has none before end.
inline const char *findLineEnd(const char *p, const char *end) {
    return static_cast<const char *>(memchr(p, lineEnd, size_t(end - p)));
}

// The start of the line after the one at p, or end.
inline const char *nextLineStart(const char *p, const char *end) {
    const char *feed = findLineEnd(p, end);
    return feed ? feed + 1 : end;
}

// Whether [begin, end) holds white space only.
inline bool allSpace(const char *begin, const char *end) {
    for (const char *p = begin; p < end; ++p)
        if (!isSpace(*p)) return false;
    return true;
}
