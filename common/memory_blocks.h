// Heap blocks for large arrays: aligned, and on Linux backed by huge pages.
#pragma once

#include <cstddef>

// A block of at least `bytes` bytes aligned to 64, or null. On Linux, the
// whole 2 MiB pages inside a block are marked for huge pages: the product and
// the reader walk them in ways that would otherwise miss the TLB at every
// row, and fault them in a huge page at a time. Released with free.
void *allocateBlock(size_t bytes);

// A zeroed block of `bytes` bytes (at least 1) whose pages cost memory only
// once written, or null: a header that claims two billion rows without
// columns needs the row pointers but never writes them. Released with
// releaseSparseBlock and the same size.
void *allocateSparseBlock(size_t bytes);
void releaseSparseBlock(void *block, size_t bytes);
