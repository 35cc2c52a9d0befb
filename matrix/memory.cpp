#include "memory.h"

#include <sys/mman.h>

#include <cstdlib>

// Rounds the size up to whole cache lines or huge pages, as aligned_alloc wants multiples of the
// alignment.
void *allocateBlock(size_t bytes) {
    const size_t hugePage = size_t(2) << 20;
    const size_t line = 64;
    if (bytes < hugePage) return aligned_alloc(line, (bytes + line - 1) / line * line + line);
    size_t rounded = (bytes + hugePage - 1) / hugePage * hugePage;
    // Near SIZE_MAX the rounding wraps to a small number.
    if (rounded < bytes) return nullptr;
    void *block = aligned_alloc(hugePage, rounded);
    if (block) madvise(block, rounded, MADV_HUGEPAGE);
    return block;
}
