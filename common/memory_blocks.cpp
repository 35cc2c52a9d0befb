#include "memory_blocks.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "ceil_div.h"
#include "memory_budget.h"
#include "platform/system.h"
#include "workers.h"

namespace {

constexpr size_t cacheLine = 64;

void *alignedBlock(size_t alignment, size_t bytes) {
    void *block = nullptr;
    return posix_memalign(&block, alignment, bytes) == 0 ? block : nullptr;
}

// From this size on a sparse block is mapped where the system can; below it
// the C library's calloc gives fresh zero pages anyway.
constexpr size_t mappedFrom = size_t(1) << 20;

// A block is at least a byte, and is planned as that.
size_t plannedSize(size_t bytes) { return bytes ? bytes : 1; }

// `more` bytes planned and allocate() called, which gives the block and the
// part of it that is new: null, with nothing planned, when either fails.
// Under a limit the planner has the new part's pages charged before other
// runs plan; a new buffer's are then marked for huge pages first, as a
// block's always are, since they are all taken anyway, and 2 MiB come far
// faster at once.
template <class Allocate>
void *planned(MemoryPlanner &planner, size_t more, PagesOf pages, bool newBuffer, const Allocate &allocate) {
    void *block = nullptr;
    takeMemory(planner, more, pages, [&](bool now, NewPages &fresh) {
        char *from = nullptr;
        block = allocate(from);
        if (block && now && newBuffer) markForHugePages(from, more);
        fresh = {from, more};
        return block != nullptr;
    });
    return block;
}

} // namespace

void mapLargeBlocksApart() { fixMapThreshold(); }

void writeEachPage(char *block, size_t from, size_t to, bool keepingWhatIsThere) {
    constexpr size_t smallestPage = 4096;
    for (size_t at = from;; at = std::min(at + smallestPage, to - 1)) {
        if (keepingWhatIsThere) {
            char zero = 0;
            __atomic_compare_exchange_n(block + at, &zero, char(0), false, __ATOMIC_RELAXED, __ATOMIC_RELAXED);
        } else {
            *static_cast<volatile char *>(block + at) = 0;
        }
        if (at == to - 1) break;
    }
}

void *allocateBlockWith(MemoryPlanner &planner, size_t bytes) {
    bytes = plannedSize(bytes);
    return planned(planner, bytes, PagesOf::block, false, [&](char *&fresh) {
        void *block = alignedBlock(cacheLine, bytes);
        markForHugePages(block, bytes); // before the pages are written, so that they come as huge pages
        fresh = static_cast<char *>(block);
        return block;
    });
}

void *allocateBlock(size_t bytes) { return allocateBlockWith(processMemoryPlanner(), bytes); }

void releaseBlockWith(MemoryPlanner &planner, void *block, size_t bytes) {
    if (!block) return;
    planner.waitUntilWritten(block, plannedSize(bytes)); // the planner's writer may not be done with it
    free(block);
    planner.giveBack(plannedSize(bytes));
}

void releaseBlock(void *block, size_t bytes) { releaseBlockWith(processMemoryPlanner(), block, bytes); }

void faultInBlocks(void *const *blocks, const size_t *bytes, size_t count, unsigned threads) {
    // A huge page is faulted in by one worker. A block shorter than a huge
    // page has none, and
    // its small pages, each quick to come, are left to the threads that
    // fill it: a product of a few milliseconds would lose more in starting
    // the workers.
    constexpr size_t piece = size_t(2) << 20;
    auto piecesOf = [&](size_t i) { return blocks[i] && bytes[i] >= piece ? ceilDiv(bytes[i], piece) : 0; };
    size_t pieces = 0;
    for (size_t i = 0; i < count; ++i) pieces += piecesOf(i);
    forEachInParallel("fresh pages faulted in", pieces, threads, [&](size_t k) {
        size_t i = 0;
        for (; k >= piecesOf(i); ++i) k -= piecesOf(i);
        const size_t from = k * piece;
        writeEachPage(static_cast<char *>(blocks[i]), from, std::min(bytes[i], from + piece), false);
    });
}

void *allocateBufferWith(MemoryPlanner &planner, size_t bytes) {
    bytes = plannedSize(bytes);
    return planned(planner, bytes, PagesOf::buffer, true,
                   [&](char *&fresh) { return fresh = static_cast<char *>(malloc(bytes)); });
}

void *allocateBuffer(size_t bytes) { return allocateBufferWith(processMemoryPlanner(), bytes); }

size_t allocateBuffersWith(MemoryPlanner &planner, char **buffers, size_t count, size_t bytes) {
    if (count > 0 && planner.limited()) {
        // As many as the room holds, fewer while the block can't be had.
        count = size_t(std::min<uint64_t>(count, planner.room(uint64_t(count) * bytes) / std::max<size_t>(bytes, 1)));
        char *block = nullptr;
        while (count > 0 && !(block = static_cast<char *>(allocateBufferWith(planner, count * bytes)))) count /= 2;
        for (size_t i = 0; i < count; ++i) buffers[i] = block + i * bytes;
        return count;
    }
    size_t made = 0;
    while (made < count && (buffers[made] = static_cast<char *>(allocateBufferWith(planner, bytes)))) ++made;
    return made;
}

size_t allocateBuffers(char **buffers, size_t count, size_t bytes) {
    return allocateBuffersWith(processMemoryPlanner(), buffers, count, bytes);
}

void releaseBuffersWith(MemoryPlanner &planner, char *const *buffers, size_t count, size_t bytes) {
    if (count > 0 && planner.limited()) {
        releaseBlockWith(planner, buffers[0], count * bytes);
        return;
    }
    for (size_t i = 0; i < count; ++i) releaseBlockWith(planner, buffers[i], bytes);
}

void releaseBuffers(char *const *buffers, size_t count, size_t bytes) {
    releaseBuffersWith(processMemoryPlanner(), buffers, count, bytes);
}

void *resizeBuffer(void *block, size_t bytes, size_t newBytes) {
    if (!block) return allocateBuffer(newBytes);
    bytes = plannedSize(bytes);
    newBytes = plannedSize(newBytes);
    MemoryPlanner &planner = processMemoryPlanner();
    planner.waitUntilWritten(block, bytes); // the block may move
    if (newBytes <= bytes) {
        void *resized = realloc(block, newBytes);
        if (resized) planner.giveBack(bytes - newBytes);
        return resized;
    }
    return planned(planner, newBytes - bytes, PagesOf::buffer, false, [&](char *&fresh) {
        char *resized = static_cast<char *>(realloc(block, newBytes));
        fresh = resized ? resized + bytes : nullptr;
        return resized;
    });
}

void *allocateSparseBlock(size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (sparseMapsExist && bytes >= mappedFrom) return mapSparse(bytes);
    return calloc(1, bytes);
}

void releaseSparseBlock(void *block, size_t bytes) {
    if (sparseMapsExist && bytes >= mappedFrom) return unmapSparse(block, bytes);
    free(block);
}
