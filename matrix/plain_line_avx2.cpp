// The fast path's plain lines on CPUs with AVX2: four values converted at once.
//
// A line is read in stretches. First, masks of its bytes' classes (separator,
// digit, minus) prove it plain, a block of 64 bytes at a time, and give where
// each token's digits start and end; then the tokens are converted four to a
// register. A token of more than eight digits, as the larger values of the
// 32-bit range have, is read on its own; so are the first tokens of a line,
// whose eight bytes would start before it.
#include "plain_line.h"

#if defined(MATRIX_HAVE_AVX2_LINES)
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
    const __m128i space = _mm_set1_epi8(tokenSeparator), minus = _mm_set1_epi8('-');
    const __m128i belowZero = _mm_set1_epi8('0' - 1), pastNine = _mm_set1_epi8('9' + 1);
    ByteClasses classes{0, 0, 0};
    auto add = [&](const char *piece, int shift) {
        const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i *>(piece));
        const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(bytes, belowZero), _mm_cmplt_epi8(bytes, pastNine));
        classes.separators |= uint64_t(uint32_t(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, space)))) << shift;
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

// Appends entry(position) for every bit of `bits` to `into`, eight at a time
// without a branch on each: up to seven entries past the count are written,
// as scratch. Returns the count, counted as it goes.
template <class Entry> inline int32_t gather(uint64_t bits, int32_t *into, const Entry &entry) {
    int32_t count = 0;
    for (; bits; into += 8) {
        for (int i = 0; i < 8; ++i) {
            into[i] = entry(__builtin_ctzll(bits | (uint64_t(1) << 63)));
            count += bits != 0;
            bits &= bits - 1;
        }
    }
    return count;
}

// The values of four runs of up to eight digits, one per 64-bit lane: each
// lane's last digit in its top byte, and `digits` (0 to 8) digits kept.
__attribute__((target("avx2"))) inline __m256i eightDigitValues(__m256i text, __m128i digits) {
    const __m256i drop = _mm256_cvtepi32_epi64(_mm_slli_epi32(_mm_sub_epi32(_mm_set1_epi32(8), digits), 3));
    const __m256i keep = _mm256_sllv_epi64(_mm256_set1_epi64x(-1), drop); // a shift by 64 keeps nothing
    __m256i x = _mm256_and_si256(_mm256_sub_epi8(text, _mm256_set1_epi8('0')), keep); // leading zeros
    x = _mm256_maddubs_epi16(x, _mm256_set1_epi16(0x010A));      // 10, 1: pairs of digits
    x = _mm256_madd_epi16(x, _mm256_set1_epi32(0x00010064));     // 100, 1: fours
    return _mm256_add_epi64(_mm256_mul_epu32(x, _mm256_set1_epi64x(10000)), _mm256_srli_epi64(x, 32));
}

} // namespace

__attribute__((target("avx2"))) bool readPlainLineAvx2(const char *p, const char *stop, double *out,
                                                       uint64_t count) {
    // A stretch ends after this many tokens or bytes, whichever comes
    // first, so that its offsets stay small whatever the line holds.
    constexpr int32_t stretchTokens = 512;
    constexpr int64_t stretchBytes = int64_t(1) << 20;
    // Per token, offsets from the stretch's start: where its digits start
    // (shifted left, the low bit telling a minus before them) and end.
    int32_t firsts[stretchTokens + 64], lasts[stretchTokens + 64];
    int32_t opened = 0, closed = 0; // tokens whose digits started, and ended, in the stretch
    uint64_t found = 0;
    uint64_t separatorBefore = 1, digitBefore = 0, minusBefore = 0; // the line's start is a separator
    const char *stretch = p;

    // A token read on its own: more than eight digits, or at the line's start.
    bool fault = false;
    auto readAlone = [&](int32_t t) {
        const PlainNumber number = readPlainNumber(stretch + (firsts[t] >> 1) - (firsts[t] & 1));
        fault |= !number.kept;
        out[found + uint64_t(t)] = number.value;
    };
    const __m256i lowHalves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    const __m128i eight = _mm_set1_epi32(8), sixteen = _mm_set1_epi32(16), one = _mm_set1_epi32(1);

    ByteClasses next = classify(p, stop);
    for (const char *at = p; at < stop; at += 64) {
        const ByteClasses here = next;
        next = stop - at > 64 ? classify(at + 64, stop) : pastTheLine;
        const uint64_t s = here.separators, d = here.digits, m = here.minuses;
        const uint64_t tokenStarts = ~s & ((s << 1) | separatorBefore);
        const uint64_t digitAfter = (d >> 1) | (next.digits << 63);
        // Plain: only separators, digits and minuses; a minus only at a
        // token's start, and followed by a digit.
        if (~(s | d | m) | (m & ~tokenStarts) | (m & ~digitAfter)) return false;
        const uint64_t digitStarts = d & ~((d << 1) | digitBefore);
        const uint64_t negative = digitStarts & ((m << 1) | minusBefore);
        const uint64_t digitEnds = d & ~digitAfter;
        separatorBefore = s >> 63, digitBefore = d >> 63, minusBefore = m >> 63;

        const int32_t offset = int32_t(at - stretch);
        opened += gather(digitStarts, firsts + opened, [&](int bit) {
            return int32_t(uint32_t(offset + bit) << 1) | int32_t((negative >> bit) & 1);
        });
        closed += gather(digitEnds, lasts + closed, [&](int bit) { return offset + bit; });
        const bool lineEnds = stop - at <= 64;
        if (opened < stretchTokens && at + 64 - stretch < stretchBytes && !lineEnds) continue;

        // The stretch's closed tokens, four at a time where they allow it.
        if (found + uint64_t(closed) > count) return false;
        int32_t t = 0;
        const int64_t before = stretch - p; // the line's bytes before the stretch
        for (; t < closed && before + lasts[t] < 7; ++t) readAlone(t);
        // Eight bytes that end at a token's last digit, within the line.
        auto eightTo = [&](int32_t last) { return int64_t(loadLittleEndian64(stretch + (last - 7))); };
        for (; t + 4 <= closed; t += 4) {
            const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i *>(firsts + t));
            const __m128i last = _mm_loadu_si128(reinterpret_cast<const __m128i *>(lasts + t));
            const __m128i digits = _mm_add_epi32(_mm_sub_epi32(last, _mm_srai_epi32(first, 1)), one);
            const __m128i sign = _mm_sub_epi32(_mm_setzero_si128(), _mm_and_si128(first, one)); // 0 or -1
            const __m256i low = _mm256_set_epi64x(eightTo(lasts[t + 3]), eightTo(lasts[t + 2]),
                                                  eightTo(lasts[t + 1]), eightTo(lasts[t]));
            __m256i x;
            if (!_mm_movemask_epi8(_mm_cmpgt_epi32(digits, eight))) {
                x = eightDigitValues(low, digits);
            } else {
                // Values past 10^8: the eight digits before the last eight as
                // well, and the range checked.
                if (_mm_movemask_epi8(_mm_cmpgt_epi32(digits, sixteen)) || before + lasts[t] < 15) {
                    for (int i = 0; i < 4; ++i) readAlone(t + i);
                    continue;
                }
                const __m256i high = _mm256_set_epi64x(eightTo(lasts[t + 3] - 8), eightTo(lasts[t + 2] - 8),
                                                       eightTo(lasts[t + 1] - 8), eightTo(lasts[t] - 8));
                const __m128i highDigits = _mm_max_epi32(_mm_sub_epi32(digits, eight), _mm_setzero_si128());
                x = _mm256_add_epi64(_mm256_mul_epu32(eightDigitValues(high, highDigits),
                                                      _mm256_set1_epi64x(100000000)),
                                     eightDigitValues(low, _mm_min_epi32(digits, eight)));
                // INT32_MAX, or one more for a negative value
                const __m256i most = _mm256_sub_epi64(_mm256_set1_epi64x(INT32_MAX), _mm256_cvtepi32_epi64(sign));
                fault |= _mm256_movemask_epi8(_mm256_cmpgt_epi64(x, most)) != 0;
            }
            __m128i values = _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(x, lowHalves));
            values = _mm_sub_epi32(_mm_xor_si128(values, sign), sign);
            _mm256_storeu_pd(out + found + uint64_t(t), _mm256_cvtepi32_pd(values));
        }
        for (; t < closed; ++t) readAlone(t);
        if (fault) return false;
        found += uint64_t(closed);

        // A token still open goes on in the next stretch, which starts at the
        // next block; one with more than sixteen digits so far is no plain value.
        const int32_t moved = int32_t(at + 64 - stretch);
        if (opened > closed) {
            if (moved - (firsts[closed] >> 1) > 16) return false;
            firsts[0] = firsts[closed] - int32_t(uint32_t(moved) << 1);
        }
        opened -= closed;
        closed = 0;
        stretch = at + 64;
    }
    return opened == 0 && found == count;
}

#endif
