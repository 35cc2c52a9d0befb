// Heap blocks for matrix values and packed panels.
#pragma once

#include <cstddef>

// A block of at least `bytes` bytes aligned to 64, or null. Blocks of 2 MiB
// or more are aligned to and marked for huge pages: the product and the
// reader walk them in ways that would otherwise miss the TLB at every row.
// Released with free.
void *allocateBlock(size_t bytes);
