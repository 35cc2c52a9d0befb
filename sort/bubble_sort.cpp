// Bubble sort, run well.
//
// Pass i compares neighbours from the end of the array down to index i and
// exchanges them when the later one is smaller, so the smallest value not yet
// placed travels down to i. Seen from the travelling value, a pass is a
// running minimum: at each step the larger of the carried value and the next
// one stays behind, the smaller travels on. Written that way a compare-exchange
// is a min and a max, with no branch to mispredict.
//
// Pass i+1 may work on an index as soon as pass i has left it, so many passes
// can be in flight at once, each a fixed distance behind the one before: a
// wavefront. The AVX2 path keeps 48 passes in flight, one per vector lane;
// every lane does exactly the compare-exchanges of its pass, in the same order,
// so the result is the same as one pass after another.
#include <cstdlib>
#include <cstring>

#include "sort.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SORT_HAVE_AVX2_PATH 1

#include "cpu.h"
#endif

namespace {

// Passes first..size-2, one after another, each a running minimum.
void bubblePasses(int32_t *v, int32_t size, int32_t first) {
    for (int32_t i = first; i < size - 1; ++i) {
        int32_t carried = v[size - 1];
        for (int32_t j = size - 1; j > i; --j) {
            int32_t next = v[j - 1];
            v[j] = next > carried ? next : carried;
            carried = next < carried ? next : carried;
        }
        v[i] = carried;
    }
}

#ifdef SORT_HAVE_AVX2_PATH

constexpr int vectorsInFlight = 6;                  // registers of lanes
constexpr int passesInFlight = 8 * vectorsInFlight; // one pass per lane

// Runs passes first..first+passesInFlight-1 as a wavefront. Lane g carries
// the value of pass first+g. Each step every lane takes what its predecessor
// left behind one step earlier (lane 0 takes the next array value), keeps the
// smaller and leaves the larger. The last lane's leavings are final and go
// back into the array behind the reading position; the carried values end at
// indices first..first+passesInFlight-1. `v` has 2 * passesInFlight slots of
// room past `size` for the leavings of the first steps, only the filler.
//
// Each register holds two runs of four lanes: its low half lanes 4r..4r+3,
// its high half lanes 4R+4r..4R+4r+3 (R registers), so that moving every
// value one lane on is a shift within 128-bit halves (vpalignr, one cycle)
// rather than a permute across the register.
__attribute__((target("avx2"))) void wavefront(int32_t *v, int32_t size, int32_t first) {
    constexpr int last = vectorsInFlight - 1;
    const __m256i filler = _mm256_set1_epi32(INT32_MAX);
    __m256i carried[vectorsInFlight], left[vectorsInFlight];
    for (int r = 0; r < vectorsInFlight; ++r) carried[r] = left[r] = filler;

    // Lane g handles the value for index j at step (size - 1 - j) + 2g, so the
    // last lane leaves at step t the value for index size - t + lag.
    const int64_t lag = 2 * (passesInFlight - 1);
    const int64_t length = int64_t(size) - first;
    for (int64_t t = 0; t <= length + passesInFlight - 2; ++t) {
        __m256i incoming = t < length ? _mm256_set1_epi32(v[size - 1 - t]) : filler;
        // The low run starts from the array, the high run from the low run's end.
        __m256i lowEnd = _mm256_permute2x128_si256(left[last], left[last], 0x00);
        __m256i into[vectorsInFlight];
        into[0] = _mm256_alignr_epi8(left[0], _mm256_blend_epi32(lowEnd, incoming, 0x0f), 12);
        for (int r = 1; r < vectorsInFlight; ++r) into[r] = _mm256_alignr_epi8(left[r], left[r - 1], 12);
        for (int r = 0; r < vectorsInFlight; ++r) {
            left[r] = _mm256_max_epi32(carried[r], into[r]);
            carried[r] = _mm256_min_epi32(carried[r], into[r]);
        }
        v[size - t + lag] = _mm256_extract_epi32(left[last], 7);
    }
    const int half = 4 * vectorsInFlight;
    for (int r = 0; r < vectorsInFlight; ++r) {
        __m256i c = carried[r];
        _mm_storeu_si128(reinterpret_cast<__m128i *>(v + first + 4 * r), _mm256_castsi256_si128(c));
        _mm_storeu_si128(reinterpret_cast<__m128i *>(v + first + half + 4 * r), _mm256_extracti128_si256(c, 1));
    }
}

#endif

} // namespace

void swap(int32_t *a, int32_t *b) {
    int32_t temp = *a;
    *a = *b;
    *b = temp;
}

int32_t *bubbleSort(const int32_t *table, int32_t size) {
    size_t count = size > 0 ? size_t(size) : 0;
#ifdef SORT_HAVE_AVX2_PATH
    size_t room = 2 * passesInFlight;
#else
    size_t room = 0;
#endif
    int32_t *ptr = static_cast<int32_t *>(malloc((count + room) * sizeof(int32_t) + 1));
    if (!ptr) return nullptr;
    if (count) memcpy(ptr, table, count * sizeof(int32_t));

    int32_t first = 0;
#ifdef SORT_HAVE_AVX2_PATH
    if (cpuHasAvx2())
        for (; int64_t(size) - first > passesInFlight; first += passesInFlight)
            wavefront(ptr, size, first);
#endif
    bubblePasses(ptr, size, first);
    return ptr;
}
