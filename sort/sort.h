// The routines that numsort and ordalin share.
#pragma once

#include <cstdint>

// Exchanges the two values through a local temporary.
void swap(int32_t *a, int32_t *b);

// A new heap array holding table's `size` values in ascending order; table is
// left as it was and the caller owns the result. A bubble sort: pass i carries
// the smallest value not yet placed down to index i, and all size-1 passes
// run. Null when memory can't be had.
int32_t *bubbleSort(const int32_t *table, int32_t size);

// The same on up to `workers` threads, each running a group of the passes
// close behind the group before it; the passes and the result are those of
// one thread.
int32_t *bubbleSortWith(const int32_t *table, int32_t size, unsigned workers);

// Writes table's first `size` values to standard output, each as "%d\n".
// Returns false, with errno set, when the output could not be written.
bool printSort(const int32_t *table, int32_t size);
