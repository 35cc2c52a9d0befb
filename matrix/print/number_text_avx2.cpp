// formatRun on CPUs with AVX2: the values are taken in groups of four.
//
// Four whole numbers below a million (as sums of small values are) are
// written without a branch on any of them. The digits of all four are
// computed together, one value per 64-bit lane; each lane then gets the
// value's sign in front and its space behind, and the four lanes are stored
// one after another, each advanced by its text's length.
//
// Four whole numbers below 10^15 of which some are a million or more (as
// products are) take two steps. First, for all four together: each large
// value is divided by the power of ten that leaves six digits, rounded, and
// the six digits of that (or of a small value itself) are computed. Then each
// value's text, in exponent form for the large ones ("1.23457e+09"), as the
// digits for the small ones, is put together on its own by one byte shuffle
// of its pieces, and stored whole.
//
// Any other group of four is written one value at a time by formatG.
#include "number_text.h"

#if defined(MATRIX_HAVE_AVX2)
#include <immintrin.h>

#include <initializer_list>

namespace {

// The six digits of each of four numbers below a million (one per 64-bit
// lane), leading zeros kept, the first digit in the lowest byte of its lane,
// as sixDigits gives them.
__attribute__((target("avx2"))) inline __m256i sixDigitsOfFour(__m256i n) {
    // n / 10000 by a multiply (exact below 2^20), then the rest by 100.
    const __m256i high = _mm256_srli_epi64(_mm256_mul_epu32(n, _mm256_set1_epi64x(429497)), 32);
    const __m256i low = _mm256_sub_epi64(n, _mm256_mul_epu32(high, _mm256_set1_epi64x(10000)));
    const __m256i middle = _mm256_srli_epi64(_mm256_mul_epu32(low, _mm256_set1_epi64x(5243)), 19);
    const __m256i last = _mm256_sub_epi64(low, _mm256_mul_epu32(middle, _mm256_set1_epi64x(100)));
    // Three pairs of digits in 16-bit lanes, then each pair split by 10.
    const __m256i pairs =
        _mm256_or_si256(high, _mm256_or_si256(_mm256_slli_epi64(middle, 16), _mm256_slli_epi64(last, 32)));
    const __m256i tens = _mm256_mulhi_epu16(pairs, _mm256_set1_epi16(6554));
    const __m256i ones = _mm256_sub_epi16(pairs, _mm256_mullo_epi16(tens, _mm256_set1_epi16(10)));
    const __m256i digits = _mm256_or_si256(tens, _mm256_slli_epi16(ones, 8));
    return _mm256_add_epi64(digits, _mm256_set1_epi64x(0x303030303030));
}

// The 32-bit lanes of a, widened to 64 bits.
__attribute__((target("avx2"))) inline __m256i widen(__m128i a) { return _mm256_cvtepu32_epi64(a); }

// Stores the four texts of `texts` (each in its 64-bit lane, eight bytes
// written) one after the other, each `lengths` long.
__attribute__((target("avx2"))) inline char *storeFour(char *out, __m256i texts, __m128i lengths) {
    const __m128i low = _mm256_castsi256_si128(texts), high = _mm256_extracti128_si256(texts, 1);
    storeLittleEndian64(out, uint64_t(_mm_cvtsi128_si64(low)));
    out += _mm_cvtsi128_si32(lengths);
    storeLittleEndian64(out, uint64_t(_mm_extract_epi64(low, 1)));
    out += _mm_extract_epi32(lengths, 1);
    storeLittleEndian64(out, uint64_t(_mm_cvtsi128_si64(high)));
    out += _mm_extract_epi32(lengths, 2);
    storeLittleEndian64(out, uint64_t(_mm_extract_epi64(high, 1)));
    return out + _mm_extract_epi32(lengths, 3);
}

// Four whole numbers below a million: `whole` are the values as integers,
// each lane's text its sign, digits and space.
__attribute__((target("avx2"))) inline char *writeFourSmall(char *out, __m128i whole) {
    const __m128i magnitude = _mm_abs_epi32(whole);
    __m128i more = _mm_setzero_si128(); // digits past the first
    for (int below : {9, 99, 999, 9999, 99999})
        more = _mm_sub_epi32(more, _mm_cmpgt_epi32(magnitude, _mm_set1_epi32(below)));
    const __m128i negative = _mm_srli_epi32(whole, 31);
    __m256i texts = _mm256_srlv_epi64(sixDigitsOfFour(widen(magnitude)),
                                      widen(_mm_slli_epi32(_mm_sub_epi32(_mm_set1_epi32(5), more), 3)));
    // A minus in front of a negative value's digits.
    texts = _mm256_or_si256(_mm256_sllv_epi64(texts, widen(_mm_slli_epi32(negative, 3))),
                            _mm256_and_si256(widen(_mm_srai_epi32(whole, 31)), _mm256_set1_epi64x('-')));
    const __m128i length = _mm_add_epi32(_mm_add_epi32(more, negative), _mm_set1_epi32(1));
    texts = _mm256_or_si256(texts, _mm256_sllv_epi64(_mm256_set1_epi64x(printedSeparator), widen(_mm_slli_epi32(length, 3))));
    return storeFour(out, texts, _mm_add_epi32(length, _mm_set1_epi32(1)));
}

constexpr double powersOfTen[] = {1, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14};

// A value's text is put together by one byte shuffle from sixteen bytes that
// hold all its pieces: its six digits (bytes 0 to 5), then ".e+", the two
// digits of its exponent, a space and a minus (bytes 6 to 12). Which of them
// it takes, in which order, depends on three things only: its sign, whether
// it is a small value (its digits) or a large one (exponent form), and how
// many of its digits go (a small one's leading zeros; a large one's digits
// after the point, less its trailing zeros). So there are 24 shuffles.
constexpr int dotAt = 6, exponentAt = 7, spaceAt = 11, minusAt = 12;

struct Shuffles {
    alignas(16) uint8_t order[24][16];
    uint8_t length[24];
    constexpr Shuffles() : order(), length() {
        for (int negative = 0; negative < 2; ++negative)
            for (int small = 0; small < 2; ++small)
                for (int n = 0; n < 6; ++n) {
                    uint8_t *o = order[shuffleOf(negative, small, n)];
                    int at = 0;
                    if (negative) o[at++] = minusAt;
                    if (small) { // the digits after n leading zeros
                        for (int d = n; d < 6; ++d) o[at++] = uint8_t(d);
                    } else { // "d.ddddd" with n digits after the point, then "e+dd"
                        o[at++] = 0;
                        if (n > 0) o[at++] = dotAt;
                        for (int d = 1; d <= n; ++d) o[at++] = uint8_t(d);
                        for (int e = 0; e < 4; ++e) o[at++] = uint8_t(exponentAt + e);
                    }
                    o[at++] = spaceAt;
                    length[shuffleOf(negative, small, n)] = uint8_t(at);
                    for (; at < 16; ++at) o[at] = 0x80; // a zero byte
                }
    }
    static constexpr int shuffleOf(int negative, int small, int n) { return negative * 12 + small * 6 + n; }
};
constexpr Shuffles shuffles;

// Bytes 8 to 15 of a value's pieces for each exponent up to 15 (a value
// below 10^15 that rounds up to it): "+dd -" (its "e" is byte 7).
struct ExponentPieces {
    uint64_t pieces[16];
    constexpr ExponentPieces() : pieces() {
        for (int e = 0; e < 16; ++e)
            pieces[e] = uint64_t('+') | uint64_t('0' + e / 10) << 8 | uint64_t('0' + e % 10) << 16 |
                        uint64_t(printedSeparator) << 24 | uint64_t('-') << 32;
    }
};
constexpr ExponentPieces exponentPieces;

// Writes one of writeFourWhole's values, given its six digits (as sixDigits
// gives them) and its exponent (6 to 15; any for a small one), and a space
// after it. Stores 16 bytes at `out`; returns the end of the text.
__attribute__((target("avx2"))) inline char *writeOneWhole(char *out, uint64_t six, int exponent, int negative,
                                                             int small) {
    const uint64_t notZero = six ^ 0x303030303030ull;
    const int leadingZeros = __builtin_ctzll(notZero | uint64_t(1) << 40) / 8; // the last digit stays
    const int kept = (63 - __builtin_clzll(notZero | 1)) / 8;                 // digits after the point
    const int which = Shuffles::shuffleOf(negative, small, small ? leadingZeros : kept);
    const uint64_t low = six | uint64_t('.') << (8 * dotAt) | uint64_t('e') << (8 * exponentAt);
    const __m128i pieces = _mm_set_epi64x(int64_t(exponentPieces.pieces[exponent]), int64_t(low));
    const __m128i order = _mm_load_si128(reinterpret_cast<const __m128i *>(shuffles.order[which]));
    _mm_storeu_si128(reinterpret_cast<__m128i *>(out), _mm_shuffle_epi8(pieces, order));
    return out + shuffles.length[which];
}

// Four whole numbers of magnitude `magnitude` below 10^15, negative where
// `negatives` has a bit. Those of a million or more are rounded to six
// digits with ties to even: the quotient by the power of ten is rounded once
// in floating point, which below 10^15 can't move it across a half, and an
// exact half stays exact.
__attribute__((target("avx2"))) inline char *writeFourWhole(char *out, __m256d magnitude, int negatives) {
    // The exponent of the large ones (6 to 14), and the power of ten that
    // leaves six digits, from one comparison with each power.
    __m256i exponent = _mm256_set1_epi64x(6);
    __m256d scale = _mm256_set1_pd(10);
    for (int power = 7; power <= 14; ++power) {
        const __m256d past = _mm256_cmp_pd(magnitude, _mm256_set1_pd(powersOfTen[power]), _CMP_GE_OQ);
        exponent = _mm256_sub_epi64(exponent, _mm256_castpd_si256(past));
        scale = _mm256_blendv_pd(scale, _mm256_set1_pd(powersOfTen[power - 5]), past);
    }
    const __m256d small = _mm256_cmp_pd(magnitude, _mm256_set1_pd(1e6), _CMP_LT_OQ);
    __m256d mantissa = _mm256_round_pd(_mm256_div_pd(magnitude, scale), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    mantissa = _mm256_blendv_pd(mantissa, magnitude, small);
    // A mantissa rounded up to a million is a hundred thousand of the next power.
    const __m256d carried = _mm256_cmp_pd(mantissa, _mm256_set1_pd(1e6), _CMP_EQ_OQ);
    mantissa = _mm256_blendv_pd(mantissa, _mm256_set1_pd(1e5), carried);
    exponent = _mm256_sub_epi64(exponent, _mm256_castpd_si256(carried));

    alignas(32) uint64_t six[4];
    alignas(32) int64_t exponents[4];
    _mm256_store_si256(reinterpret_cast<__m256i *>(six), sixDigitsOfFour(widen(_mm256_cvtpd_epi32(mantissa))));
    _mm256_store_si256(reinterpret_cast<__m256i *>(exponents), exponent);
    const int smalls = _mm256_movemask_pd(small);
    for (int k = 0; k < 4; ++k)
        out = writeOneWhole(out, six[k], int(exponents[k]), (negatives >> k) & 1, (smalls >> k) & 1);
    return out;
}

// Whether the four values at `values` are whole numbers of magnitude below a
// million, and no -0 (so that their integers' signs are theirs); if so,
// `whole` is them as integers.
__attribute__((target("avx2"))) inline bool areSmallWholes(const double *values, __m128i &whole) {
    const __m256d value = _mm256_loadu_pd(values);
    whole = _mm256_cvttpd_epi32(value);
    const __m128i magnitude = _mm_abs_epi32(whole);
    const int exact = _mm256_movemask_pd(_mm256_cmp_pd(_mm256_cvtepi32_pd(whole), value, _CMP_EQ_OQ));
    const int small = _mm_movemask_ps(
        _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_min_epu32(magnitude, _mm_set1_epi32(999999)), magnitude)));
    return (exact & small) == 15 && _mm256_movemask_pd(value) == _mm_movemask_ps(_mm_castsi128_ps(whole));
}

} // namespace

__attribute__((target("avx2"))) char *formatRunAvx2(char *out, const double *values, size_t count) {
    const __m256d signBit = _mm256_set1_pd(-0.0);
    while (count >= 4) {
        // The common case first: a run of groups of small whole numbers.
        __m128i whole;
        for (; count >= 4 && areSmallWholes(values, whole); values += 4, count -= 4) out = writeFourSmall(out, whole);
        if (count < 4) break;
        // Whole numbers below 10^15 (-0 among them, which prints as "-0").
        const __m256d value = _mm256_loadu_pd(values);
        const __m256d size = _mm256_andnot_pd(signBit, value);
        const int wholes = _mm256_movemask_pd(_mm256_and_pd(
            _mm256_cmp_pd(_mm256_round_pd(size, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC), size, _CMP_EQ_OQ),
            _mm256_cmp_pd(size, _mm256_set1_pd(1e15), _CMP_LT_OQ)));
        out = wholes == 15 ? writeFourWhole(out, size, _mm256_movemask_pd(value)) : formatEach(out, values, 4);
        values += 4;
        count -= 4;
    }
    return formatEach(out, values, count);
}
#endif
