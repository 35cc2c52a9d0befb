// The fast path of the reader, for the common row: plain values (an optional
// minus and one to sixteen digits, in the 32-bit range) between separators.
// It reads only rows it can prove plain and complete; any other row goes to
// the general reader (line_reader.h), which owns every rule and message.
// CPUs with AVX2 read the row four values at a time (plain_line_avx2.cpp),
// others of x86 with SSE2's masks, as below. A build without SSE2 (aarch64,
// s390x) has no fast path: every row goes to the general reader.
#pragma once

#include <cstdint>
#include <cstring>

#include "instruction_sets.h"
#include "plain_number.h"
#include "text_rules.h"

#if defined(MATRIX_HAVE_AVX2)
#include "cpu.h"
// readPlainLine for CPUs with AVX2, four values converted at once
// (plain_line_avx2.cpp): the same lines, the same values, the same answer.
bool readPlainLineAvx2(const char *p, const char *stop, double *out, uint64_t count);
#endif

#if defined(__SSE2__)
// Reads a line of plain values (an optional minus and one to sixteen digits,
// in the 32-bit range, between separators) into out[0..count). [p, stop) is
// the line without its line end, and 16 bytes past stop must be readable.
// Returns false when the line holds anything else, or other than `count`
// values: the general reader then reads it again and says what is wrong.
//
// A mask of the separators gives every token's start, and each token is read
// on its own, so one token's reading never waits on another's.
inline bool readPlainLine(const char *p, const char *stop, double *out, uint64_t count) {
    uint64_t found = 0;
    uint64_t separatorBefore = 1; // the line's start counts as one
    // Reads the tokens that start where `starts` has a bit (one per byte from base).
    auto readTokens = [&](const char *base, uint64_t starts) {
        for (; starts; starts &= starts - 1) {
            const PlainNumber number = readPlainNumber(base + __builtin_ctzll(starts));
            const char *after = number.digits + number.length;
            if (!number.kept || (after < stop && !isTokenSeparator(*after))) return false;
            if (found < count) out[found] = number.value;
            ++found;
        }
        return true;
    };
    auto separatorsAt = [&](const char *at) {
        return uint64_t(separatorBits(_mm_loadu_si128(reinterpret_cast<const __m128i *>(at))));
    };
    const char *base = p;
    // 64 bytes at a time while the line lasts: the loop over a mask's tokens
    // ends in a branch that can't be foreseen, and a wide mask pays it less often.
    for (; stop - base >= 64; base += 64) {
        uint64_t separators = separatorsAt(base) | separatorsAt(base + 16) << 16 | separatorsAt(base + 32) << 32 |
                              separatorsAt(base + 48) << 48;
        uint64_t starts = ~separators & ((separators << 1) | separatorBefore);
        separatorBefore = separators >> 63;
        if (!readTokens(base, starts)) return false;
    }
    for (; base < stop; base += 16) {
        uint64_t separators = separatorsAt(base);
        if (stop - base < 16) separators |= 0xFFFFu << (stop - base); // past the end
        uint64_t starts = ~separators & ((separators << 1) | separatorBefore) & 0xFFFFu;
        separatorBefore = (separators >> 15) & 1;
        if (!readTokens(base, starts)) return false;
    }
    return found == count;
}
#endif

// Reads the row at p into out[0..cols) and returns the start of the next
// line, or returns null, having stored nothing that counts, when the general
// reader must read the row. 16 bytes past the row's line end must lie within
// the block.
inline const char *readPlainRow(const char *p, const char *blockEnd, double *out, uint64_t cols) {
#if defined(__SSE2__)
    const char *feed = findLineEnd(p, blockEnd);
    if (!feed || blockEnd - feed < 16) return nullptr;
#if defined(MATRIX_HAVE_AVX2)
    // A line shorter than one 32-byte group gains nothing from AVX2, and
    // leaves the CPU unasked.
    if (feed - p >= 32 && cpuHasAvx2()) return readPlainLineAvx2(p, feed, out, cols) ? feed + 1 : nullptr;
#endif
    if (readPlainLine(p, feed, out, cols)) return feed + 1;
#else
    (void)p, (void)blockEnd, (void)out, (void)cols;
#endif
    return nullptr;
}
