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
// wavefront. The AVX2 path keeps 64 passes in flight, one per vector lane;
// every lane does exactly the compare-exchanges of its pass, in the same order,
// so the result is the same as one pass after another.
#include <cstdlib>
#include <cstring>

#include "sort.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define SORT_HAVE_AVX2_PATH 1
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

constexpr int vectorsInFlight = 8;                  // registers of lanes
constexpr int passesInFlight = 8 * vectorsInFlight; // one pass per lane

// Runs passes first..first+63 as a wavefront. Lane g carries the value of pass
// first+g; each step every lane takes the value its predecessor left behind
// one step earlier (lane 0 takes the next array value), keeps the smaller and
// leaves the larger for its successor. The last lane's leavings are final and
// go back into the array behind the reading position; the carried values end
// up at indices first..first+63. `v` has 2 * passesInFlight slots of room past
// `size` for the leavings of the first steps, which are only the filler.
struct Lanes {
    __m256i carried[vectorsInFlight]; // the value each pass carries
    __m256i left[vectorsInFlight];    // what each pass left behind last step
};

// One step of every pass in flight; returns what the last pass left behind.
__attribute__((target("avx2"), always_inline)) inline int32_t step(Lanes &lanes, __m256i incoming) {
    const __m256i rotate = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
    __m256i shifted[vectorsInFlight];
    for (int r = 0; r < vectorsInFlight; ++r)
        shifted[r] = _mm256_permutevar8x32_epi32(lanes.left[r], rotate);
    for (int r = 0; r < vectorsInFlight; ++r) {
        // Lane 0 takes the lane before it, which the rotation put in lane 0.
        __m256i into = _mm256_blend_epi32(shifted[r], r == 0 ? incoming : shifted[r - 1], 1);
        lanes.left[r] = _mm256_max_epi32(lanes.carried[r], into);
        lanes.carried[r] = _mm256_min_epi32(lanes.carried[r], into);
    }
    return _mm256_extract_epi32(lanes.left[vectorsInFlight - 1], 7);
}

__attribute__((target("avx2"))) void wavefront(int32_t *v, int32_t size, int32_t first) {
    const __m256i filler = _mm256_set1_epi32(INT32_MAX);
    Lanes lanes;
    for (int r = 0; r < vectorsInFlight; ++r) lanes.carried[r] = lanes.left[r] = filler;


    // The last lane leaves at step t the value for index size - t + 2 * 63.
    const int64_t lag = 2 * (passesInFlight - 1);
    const int64_t length = int64_t(size) - first;
    int64_t t = 0;
    for (; t < length; ++t) v[size - t + lag] = step(lanes, _mm256_set1_epi32(v[size - 1 - t]));
    for (; t <= length + passesInFlight - 2; ++t) v[size - t + lag] = step(lanes, filler);
    for (int r = 0; r < vectorsInFlight; ++r)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(v + first + 8 * r), lanes.carried[r]);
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
    if (__builtin_cpu_supports("avx2"))
        for (; int64_t(size) - first > passesInFlight; first += passesInFlight)
            wavefront(ptr, size, first);
#endif
    bubblePasses(ptr, size, first);
    return ptr;
}
