#include "memory_blocks.h"

#include <cstdint>
#include <cstdlib>

#include "memory_budget.h"
#include "platform.h"

#if PLATFORM_LINUX
#include <sys/mman.h>
#endif

namespace {

constexpr size_t cacheLine = 64;

void *alignedBlock(size_t alignment, size_t bytes) {
    void *block = nullptr;
    return posix_memalign(&block, alignment, bytes) == 0 ? block : nullptr;
}

#if PLATFORM_LINUX
// From this size on a sparse block is mapped here; below it the C library's
// calloc gives fresh zero pages anyway.
constexpr size_t mappedFrom = size_t(1) << 20;
#endif

// Marks the whole 2 MiB pages inside the block for huge pages.
void adviseHugePages(void *block, size_t bytes) {
#if PLATFORM_LINUX
    // Huge pages for the whole 2 MiB pages inside the block. The block is not
    // itself aligned to 2 MiB: asking for that alignment would cost up to 2 MiB
    // more address space, which a tight limit can't spare. Linux places large
    // mappings on a huge-page boundary anyway, so little of the block is lost.
    const size_t hugePage = size_t(2) << 20;
    if (block && bytes >= hugePage) {
        const uintptr_t start = uintptr_t(block), end = start + bytes;
        const uintptr_t first = (start + hugePage - 1) & ~(hugePage - 1), last = end & ~(hugePage - 1);
        if (first < last) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
    }
#else
    (void)block;
    (void)bytes;
#endif
}

} // namespace

void *allocateBlock(size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (!takeMemory(bytes)) return nullptr;
    void *block = alignedBlock(cacheLine, bytes);
    if (!block) {
        giveBackMemory(bytes);
        return nullptr;
    }
    adviseHugePages(block, bytes);
    return block;
}

void releaseBlock(void *block, size_t bytes) {
    if (!block) return;
    free(block);
    giveBackMemory(bytes ? bytes : 1);
}

void *allocateBuffer(size_t bytes) {
    if (bytes == 0) bytes = 1;
    if (!takeMemory(bytes)) return nullptr;
    void *block = malloc(bytes);
    if (!block) giveBackMemory(bytes);
    return block;
}

void *resizeBuffer(void *block, size_t bytes, size_t newBytes) {
    if (!block) return allocateBuffer(newBytes);
    if (bytes == 0) bytes = 1;
    if (newBytes == 0) newBytes = 1;
    if (newBytes > bytes && !takeMemory(newBytes - bytes)) return nullptr;
    void *resized = realloc(block, newBytes);
    if (!resized) {
        if (newBytes > bytes) giveBackMemory(newBytes - bytes);
        return nullptr;
    }
    if (newBytes < bytes) giveBackMemory(bytes - newBytes);
    return resized;
}

void *allocateSparseBlock(size_t bytes) {
    if (bytes == 0) bytes = 1;
#if PLATFORM_LINUX
    // Mapped without a reservation of swap, so that even a claim beyond the
    // memory of the machine costs only address space.
    if (bytes >= mappedFrom) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
#endif
    return calloc(1, bytes);
}

void releaseSparseBlock(void *block, size_t bytes) {
#if PLATFORM_LINUX
    if (bytes >= mappedFrom) {
        munmap(block, bytes);
        return;
    }
#endif
    (void)bytes;
    free(block);
}
