#include "memory_blocks.h"

#include <cstdlib>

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
// Below this many bytes the C library's calloc gives fresh zero pages anyway.
constexpr size_t mappedBytes = size_t(1) << 20;
#endif

} // namespace

void *allocateBlock(size_t bytes) {
    if (bytes == 0) bytes = 1;
#if PLATFORM_LINUX
    const size_t hugePage = size_t(2) << 20;
    if (bytes >= hugePage) {
        size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
        if (rounded < bytes) return nullptr;
        // The C library takes a huge page's alignment from the address space
        // on top of the block: where that space is short, the block does
        // without huge pages.
        void *block = alignedBlock(hugePage, rounded);
        if (block) madvise(block, rounded, MADV_HUGEPAGE);
        return block ? block : alignedBlock(cacheLine, bytes);
    }
#endif
    return alignedBlock(cacheLine, bytes);
}

void *allocateSparseBlock(size_t bytes) {
    if (bytes == 0) bytes = 1;
#if PLATFORM_LINUX
    // Mapped without a reservation of swap, so that even a claim beyond the
    // memory of the machine costs only address space.
    if (bytes >= mappedBytes) {
        void *p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        return p == MAP_FAILED ? nullptr : p;
    }
#endif
    return calloc(1, bytes);
}

void releaseSparseBlock(void *block, size_t bytes) {
#if PLATFORM_LINUX
    if (bytes >= mappedBytes) {
        munmap(block, bytes);
        return;
    }
#endif
    (void)bytes;
    free(block);
}
