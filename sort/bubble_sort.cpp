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
// so the result is the same as one pass after another. A large sort runs its
// wavefronts on several cores, each close behind the one before it.
#include <cstdlib>
#include <cstring>
#include <new>

#include "sort.h"
#include "workers.h"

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
// Pass g of a wavefront handles the value for index j at step
// (size - 1 - j) + 2g, so the last pass leaves at step t the value for index
// size - t + lag.
constexpr int64_t lag = 2 * (passesInFlight - 1);

// Wavefronts on several cores: worker w runs wavefronts w, w + W, w + 2W, ...
// of W, each reading what the one before left behind, close behind it. A
// worker tells how far it is through its GrowingCount, as its wavefront's ordinal
// among its own (high bits) and the steps done (low bits), a count that only
// grows from one wavefront to the next.
constexpr int stepBits = 34; // a wavefront takes fewer than 2^33 steps
constexpr int64_t stepsPerHandoff = 1024;

struct Handoff {
    GrowingCount *own = nullptr;          // null: the wavefront runs alone
    GrowingCount *before = nullptr;       // null: the first wavefront reads the input
    uint64_t ownBase = 0, beforeBase = 0; // ordinal << stepBits
    int64_t beforeSteps = 0;          // the steps of the wavefront before
};

// Runs passes first..first+passesInFlight-1 as a wavefront. Each step every
// pass takes what the pass before it left behind one step earlier (the first
// pass takes the next array value), keeps the smaller and leaves the larger.
// The last pass's leavings are final and go back into the array behind the
// reading position (the first lag steps leave only the filler, which is
// dropped); the carried values end at indices first..first+passesInFlight-1.
//
// Step t reads index size-1-t, which the wavefront before left at its step
// t+lag+1, and writes index size-t+lag, which that one read long before.
//
// Lane i of register r carries pass first + R*i + r (R registers): pass p's
// successor is then the same lane of the next register, and only the first
// register takes its values from other lanes (the last register's, moved one
// lane on). A step is two shuffles besides its compare-exchanges.
__attribute__((target("avx2"))) void wavefront(int32_t *v, int32_t size, int32_t first, const Handoff &handoff) {
    constexpr int last = vectorsInFlight - 1;
    const __m256i filler = _mm256_set1_epi32(INT32_MAX);
    __m256i carried[vectorsInFlight], left[vectorsInFlight];
    for (int r = 0; r < vectorsInFlight; ++r) carried[r] = left[r] = filler;

    const int64_t length = int64_t(size) - first;
    const int64_t steps = length + passesInFlight - 1;
    for (int64_t begin = 0; begin < steps; begin += stepsPerHandoff) {
        const int64_t end = begin + stepsPerHandoff < steps ? begin + stepsPerHandoff : steps;
        if (handoff.before) {
            const int64_t needed = end + lag + 1 < handoff.beforeSteps ? end + lag + 1 : handoff.beforeSteps;
            waitUntil(*handoff.before, handoff.beforeBase + uint64_t(needed));
        }
        for (int64_t t = begin; t < end; ++t) {
            __m256i incoming = t < length ? _mm256_set1_epi32(v[size - 1 - t]) : filler;
            // The last register's leavings of the step before, lane i-1 into
            // lane i, and the array's value into lane 0: [incoming | low half]
            // below the register, shifted in by one lane.
            __m256i below = _mm256_permute2x128_si256(left[last], incoming, 0x02);
            __m256i into0 = _mm256_alignr_epi8(left[last], below, 12);
            // Last register first, so that each takes its predecessor's
            // leavings of the step before without a copy of them.
            for (int r = last; r >= 1; --r) {
                __m256i into = left[r - 1];
                left[r] = _mm256_max_epi32(carried[r], into);
                carried[r] = _mm256_min_epi32(carried[r], into);
            }
            left[0] = _mm256_max_epi32(carried[0], into0);
            carried[0] = _mm256_min_epi32(carried[0], into0);
            // The whole register is stored, a store being cheaper than taking
            // out its last lane (the last pass): the other lanes land on the
            // indices that the next seven steps leave their values on, or on
            // the carried values'.
            if (t > lag) _mm256_storeu_si256(reinterpret_cast<__m256i *>(v + size - t + lag - 7), left[last]);
        }
        if (handoff.own && end < steps) advance(*handoff.own, uint64_t(end - begin));
    }
    alignas(32) int32_t lanes[vectorsInFlight][8];
    for (int r = 0; r < vectorsInFlight; ++r) _mm256_store_si256(reinterpret_cast<__m256i *>(lanes[r]), carried[r]);
    for (int r = 0; r < vectorsInFlight; ++r)
        for (int i = 0; i < 8; ++i) v[first + vectorsInFlight * i + r] = lanes[r][i];
}

// The steps of the wavefront that starts at pass `first`.
int64_t stepsFrom(int32_t size, int64_t first) { return int64_t(size) - first + passesInFlight - 1; }

// Runs wavefronts 0..count-1 (wavefront k from pass k * passesInFlight) on
// up to `wanted` workers.
void runWavefronts(int32_t *v, int32_t size, int64_t count, unsigned wanted) {
    if (wanted <= 1 || count < 2) {
        for (int64_t k = 0; k < count; ++k) wavefront(v, size, int32_t(k * passesInFlight), Handoff{});
        return;
    }
    if (int64_t(wanted) > count) wanted = unsigned(count);
    // A line each: a worker's count is written often and read by its follower alone.
    struct alignas(64) Line {
        GrowingCount progress;
    };
    void *block = nullptr;
    if (posix_memalign(&block, alignof(Line), wanted * sizeof(Line)) != 0) wanted = 1, block = nullptr;
    Line *lines = static_cast<Line *>(block);
    for (unsigned w = 0; w < (lines ? wanted : 0); ++w) new (&lines[w]) Line();
    auto progress = [&](unsigned w) -> GrowingCount & { return lines[w].progress; };
    if (!lines) {
        runWavefronts(v, size, count, 1);
        return;
    }
    const unsigned workers = runWorkers(wanted, [&](unsigned worker, unsigned workers) {
        uint64_t published = 0;
        for (int64_t k = worker, ordinal = 0; k < count; k += workers, ++ordinal) {
            Handoff handoff;
            handoff.own = &progress(worker);
            handoff.ownBase = uint64_t(ordinal) << stepBits;
            advance(progress(worker), handoff.ownBase - published); // a new wavefront, no steps done
            if (k > 0) {
                handoff.before = &progress(unsigned((k - 1) % workers));
                handoff.beforeBase = uint64_t((k - 1) / workers) << stepBits;
                handoff.beforeSteps = stepsFrom(size, (k - 1) * passesInFlight);
            }
            wavefront(v, size, int32_t(k * passesInFlight), handoff);
            // All steps done: the wavefront's leavings and carried values are in the array.
            published = handoff.ownBase + uint64_t(stepsFrom(size, k * passesInFlight));
            advance(progress(worker), published - progress(worker).value.load(std::memory_order_relaxed));
        }
    });
    phaseRan("bubble sort: passes", workers, uint64_t(count));
    free(block);
}

#endif

} // namespace

void swap(int32_t *a, int32_t *b) {
    int32_t temp = *a;
    *a = *b;
    *b = temp;
}

int32_t *bubbleSortWith(const int32_t *table, int32_t size, unsigned workers) {
    size_t count = size > 0 ? size_t(size) : 0;
    int32_t *ptr = static_cast<int32_t *>(malloc(count * sizeof(int32_t) + 1));
    if (!ptr) return nullptr;
    if (count) memcpy(ptr, table, count * sizeof(int32_t));

    int32_t first = 0;
#ifdef SORT_HAVE_AVX2_PATH
    if (size > passesInFlight && cpuHasAvx2()) {
        // Every wavefront but the last passes leaves more than its own width behind it.
        const int64_t wavefronts = (int64_t(size) - 1) / passesInFlight;
        runWavefronts(ptr, size, wavefronts, workers);
        first = int32_t(wavefronts * passesInFlight);
    }
#else
    (void)workers;
#endif
    bubblePasses(ptr, size, first);
    return ptr;
}

int32_t *bubbleSort(const int32_t *table, int32_t size) {
    // A worker for each 2^26 compare-exchanges, some tens of milliseconds:
    // below that, handing the passes on costs more than it saves.
    const uint64_t exchanges = size > 0 ? uint64_t(size) * uint64_t(size) / 2 : 0;
    return bubbleSortWith(table, size, workersFor({.units = exchanges, .perWorker = uint64_t(1) << 26}));
}
