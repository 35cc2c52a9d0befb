// The fast path's plain lines on CPUs with AVX2: four values converted at once.
//
// A line is read in stretches, each in two steps.
//
// First, 64 bytes at a time, masks of the bytes' classes (separator, digit,
// minus) prove the line plain and mark the last digit of every token.
//
// Then the tokens are converted four at a time, one per 64-bit lane of a
// register. Each lane is loaded with the eight bytes of text that end at its
// token's last digit. The token's digits are the top bytes of the lane, down
// to the first byte that is no digit; if that byte is a minus, the value is
// negative. A token of more than eight digits (the larger values of the
// 32-bit range have nine or ten) takes the eight bytes before those as well.
// The first tokens of a line, whose eight bytes would begin before the line
// does, are read one at a time, and so are tokens of sixteen digits or more.
#include "plain_line.h"

#if defined(MATRIX_HAVE_AVX2)
#include <immintrin.h>

#include <cstddef>

#include "byte_order.h"

namespace {

// The classes of the bytes of a block, one bit per byte. The bytes from the
// line's end on count as separators.
struct ByteClasses {
    uint64_t separators, digits, minuses;
};

constexpr ByteClasses pastTheLine{~uint64_t(0), 0, 0};

// Classifies the 64 bytes at `at`, reading only the 16-byte pieces that
// start before `stop` (16 bytes past it are readable).
__attribute__((target("avx2"))) inline ByteClasses classify(const char *at, const char *stop) {
    const __m128i minus = _mm_set1_epi8('-');
    const __m128i belowZero = _mm_set1_epi8('0' - 1), pastNine = _mm_set1_epi8('9' + 1);
    ByteClasses classes{0, 0, 0};
    auto add = [&](const char *piece, int shift) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(piece));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(bytes, belowZero), _mm_cmplt_epi8(bytes, pastNine));
        classes.separators |= uint64_t(separatorBits(bytes)) << shift;
        classes.digits |= uint64_t(uint32_t(_mm_movemask_epi8(digit))) << shift;
        classes.minuses |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, minus)))) << shift;
    };
    const std::ptrdiff_t left = stop - at;
    if (left >= 64) {
        add(at, 0), add(at + 16, 16), add(at + 32, 32), add(at + 48, 48);
        return classes;
    }
    for (int piece = 0; 16 * piece < left; ++piece) add(at + 16 * piece, 16 * piece);
    const uint64_t inside = (uint64_t(1) << left) - 1;
    classes.separators = (classes.separators & inside) | ~inside;
    classes.digits &= inside;
    classes.minuses &= inside;
    return classes;
}

// Appends offset + position for every bit of `bits` to `into`, eight at a
// time without a branch on each: up to seven entries past the count are
// written, as scratch. Returns the count.
inline int32_t gatherPositions(uint64_t bits, int32_t *into, int32_t offset) {
    const int32_t count = __builtin_popcountll(bits);
    for (; bits; into += 8) {
        for (int i = 0; i < 8; ++i) {
            into[i] = offset + __builtin_ctzll(bits | (uint64_t(1) << 63));
            bits &= bits - 1;
        }
    }
    return count;
}

// For each 64-bit lane, eight bytes of text whose top byte is a token's last
// digit: a mask with all bits set in the highest byte that is no digit and in
// every byte below it. The bytes above the mask are the token's digits; a
// lane of eight digits gets an empty mask.
__attribute__((target("avx2"))) inline __m256i belowTheDigits(__m256i text) {
    const __m256i digit = _mm256_sub_epi8(text, _mm256_set1_epi8('0'));
    __m256i other = _mm256_xor_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(digit, _mm256_set1_epi8(9)), digit),
                                     _mm256_set1_epi8(-1));
    other = _mm256_or_si256(other, _mm256_srli_epi64(other, 8));
    other = _mm256_or_si256(other, _mm256_srli_epi64(other, 16));
    return _mm256_or_si256(other, _mm256_srli_epi64(other, 32));
}

// The values of four runs of up to eight digits, one per 64-bit lane: the
// bytes of `text` above `below`, the last digit in the top byte.
__attribute__((target("avx2"))) inline __m256i eightDigitValues(__m256i text, __m256i below) {
    __m256i x = _mm256_andnot_si256(below, _mm256_sub_epi8(text, _mm256_set1_epi8('0'))); // leading zeros
    x = _mm256_maddubs_epi16(x, _mm256_set1_epi16(0x010A));  // 10, 1: pairs of digits
    x = _mm256_madd_epi16(x, _mm256_set1_epi32(0x00010064)); // 100, 1: fours
    return _mm256_add_epi64(_mm256_mul_epu32(x, _mm256_set1_epi64x(10000)), _mm256_srli_epi64(x, 32));
}

} // namespace

__attribute__((target("avx2"))) bool readPlainLineAvx2(const char *p, const char *stop, double *out,
                                                       uint64_t count) {
    // A stretch ends after this many tokens or bytes, whichever comes
    // first, so that its offsets stay small whatever the line holds.
    constexpr int32_t stretchTokens = 512;
    constexpr int64_t stretchBytes = int64_t(1) << 20;
    // Per token, where its last digit is: an offset from the stretch's start.
    // Its digits and sign are found from there, back.
    int32_t lasts[stretchTokens + 64];
    int32_t closed = 0; // tokens whose digits ended in the stretch
    uint64_t found = 0;
    uint64_t separatorBefore = 1; // the line's start is a separator
    const char *stretch = p;

    // A token read on its own: at the line's start, or past eight digits
    // where the groups of four can't take it.
    bool fault = false;
    auto readAlone = [&](int32_t t) {
        const char *last = stretch + lasts[t], *first = last;
        while (first > p && last - first < 15 && isDigit(first[-1])) --first;
        fault |= first > p && isDigit(first[-1]); // more than sixteen digits
        first -= first > p && first[-1] == '-';
        const PlainNumber number = readPlainNumber(first);
        fault |= !number.kept;
        out[found + uint64_t(t)] = number.value;
    };
    const __m256i lowHalves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m256i ones = _mm256_set1_epi8(-1), zero = _mm256_setzero_si256();

    ByteClasses next = classify(p, stop);
    for (const char *at = p; at < stop; at += 64) {
        const ByteClasses here = next;
        next = stop - at > 64 ? classify(at + 64, stop) : pastTheLine;
        const uint64_t s = here.separators, d = here.digits, m = here.minuses;
        const uint64_t tokenStarts = ~s & ((s << 1) | separatorBefore);
        const uint64_t digitAfter = (d >> 1) | (next.digits << 63);
        // Plain: only separators, digits and minuses; a minus only at a
        // token's start, and followed by a digit. Every token is then a run
        // of digits, perhaps after a minus.
        if (~(s | d | m) | (m & ~tokenStarts) | (m & ~digitAfter)) return false;
        separatorBefore = s >> 63;
        closed += gatherPositions(d & ~digitAfter, lasts + closed, int32_t(at - stretch));
        const bool lineEnds = stop - at <= 64;
        if (closed < stretchTokens && at + 64 - stretch < stretchBytes && !lineEnds) continue;

        // The stretch's tokens, four at a time where they allow it.
        if (found + uint64_t(closed) > count) return false;
        int32_t t = 0;
        const int64_t before = stretch - p; // the line's bytes before the stretch
        for (; t < closed && before + lasts[t] < 7; ++t) readAlone(t);
        // Eight bytes that end at a token's last digit, within the line.
        auto eightTo = [&](int32_t last) { return int64_t(loadLittleEndian64(stretch + (last - 7))); };
        for (; t + 4 <= closed; t += 4) {
            const __m256i low = _mm256_set_epi64x(eightTo(lasts[t + 3]), eightTo(lasts[t + 2]),
                                                  eightTo(lasts[t + 1]), eightTo(lasts[t]));
            const __m256i lowBelow = belowTheDigits(low);
            const __m256i eightOrMore = _mm256_cmpeq_epi64(lowBelow, zero);
            // x gets the values; below and text say where each sign may be:
            // below the digits of the low eight bytes, or of the high eight
            // for the longer tokens.
            __m256i x, below = lowBelow, text = low;
            bool large = !_mm256_testz_si256(eightOrMore, eightOrMore);
            if (!large) {
                x = eightDigitValues(low, lowBelow);
            } else {
                // Some token has more than eight digits: the eight bytes
                // before each token's last eight are read as well (for the
                // shorter tokens of the four, a mask leaves them out), and
                // the values are checked against the 32-bit range. Where a
                // token is too near the line's start for those bytes, or has
                // sixteen digits or more, the four are read one at a time.
                if (before + lasts[t] < 15) {
                    for (int i = 0; i < 4; ++i) readAlone(t + i);
                    continue;
                }
                const __m256i high = _mm256_set_epi64x(eightTo(lasts[t + 3] - 8), eightTo(lasts[t + 2] - 8),
                                                       eightTo(lasts[t + 1] - 8), eightTo(lasts[t] - 8));
                const __m256i highBelow = _mm256_or_si256(belowTheDigits(high), _mm256_xor_si256(eightOrMore, ones));
                if (!_mm256_testz_si256(_mm256_cmpeq_epi64(highBelow, zero), ones)) {
                    for (int i = 0; i < 4; ++i) readAlone(t + i);
                    continue;
                }
                x = _mm256_add_epi64(_mm256_mul_epu32(eightDigitValues(high, highBelow), _mm256_set1_epi64x(100000000)),
                                     eightDigitValues(low, lowBelow));
                below = _mm256_blendv_epi8(lowBelow, highBelow, eightOrMore);
                text = _mm256_blendv_epi8(low, high, eightOrMore);
            }
            // The byte just below the digits: a minus, or not.
            const __m256i edge = _mm256_andnot_si256(_mm256_srli_epi64(below, 8), below);
            const __m256i minus = _mm256_and_si256(_mm256_cmpeq_epi8(text, _mm256_set1_epi8('-')), edge);
            const __m256i sign = _mm256_xor_si256(_mm256_cmpeq_epi64(minus, zero), ones); // 0 or -1
            if (large) { // INT32_MAX, or one more for a negative value
                const __m256i most = _mm256_sub_epi64(_mm256_set1_epi64x(INT32_MAX), sign);
                fault |= !_mm256_testz_si256(_mm256_cmpgt_epi64(x, most), ones);
            }
            const __m128i sign32 = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(sign, lowHalves));
            __m128i values = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(x, lowHalves));
            values = _mm_sub_epi32(_mm_xor_si128(values, sign32), sign32);
            _mm256_storeu_pd(out + found + uint64_t(t), _mm256_cvtepi32_pd(values));
        }
        for (; t < closed; ++t) readAlone(t);
        if (fault) return false;
        found += uint64_t(closed);
        closed = 0;
        stretch = at + 64;
    }
    return found == count;
}

#endif
