// Heap blocks for large arrays: aligned, planned against the memory the
// process may take (memory_budget.h), and backed by huge pages where the
// system has them.
#pragma once

#include <cstddef>

class MemoryPlanner;

// From now on the C library maps each large block on its own and gives its
// pages back to the system when it is freed. glibc's malloc otherwise raises
// its threshold to the size of the largest mapped block freed, and serves
// the blocks below it from its heap, which keeps their pages once they are
// freed: they stay the process's, charged under a memory limit and holding
// address space under a limit on that, where the blocks the run takes next
// need the room. Only then: a block from the heap is one whose pages are
// already there, which costs less. Nothing where the C library has no such
// threshold.
void mapLargeBlocksApart();

// A block of at least `bytes` bytes aligned to 64, or null, also when the
// memory left can't hold it. The whole huge pages inside a block are marked
// for huge pages where the system has them: the product and the reader walk
// them in ways that would otherwise miss the TLB at every row, and fault
// them in a huge page at a time. Released with releaseBlock and the same size.
void *allocateBlock(size_t bytes);
void releaseBlock(void *block, size_t bytes);

// Writes a byte in every page of block[from, to), to > from: one every 4 KiB
// reaches every page of any size. With `keepingWhatIsThere`, while another
// thread may be filling the block, each byte is swapped from 0 to 0 at once:
// a page never written holds 0 there, and is written; one written since
// holds what was written, left as it is. (An atomic add of 0 would do as
// much, but clang makes it a read, which maps the system's page of zeros,
// charged to no one.)
void writeEachPage(char *block, size_t from, size_t to, bool keepingWhatIsThere);

// Writes a byte in every page of blocks[0 .. count) (bytes[i] long; a null
// block, or one shorter than 2 MiB, is skipped), a 2 MiB piece at a time on
// up to `threads` workers, so that the pages are there before the routines
// that fill them start: where threads wait for each other's tasks, a page
// faulted in by one of them, which can take milliseconds where fresh memory
// comes slowly, would hold up all of them.
void faultInBlocks(void *const *blocks, const size_t *bytes, size_t count, unsigned threads);

// A buffer of `bytes` bytes in ordinary pages, planned as allocateBlock's
// blocks are, or null: for a buffer whose text may fill only its first
// pages, which alone then take memory. Released with releaseBlock.
void *allocateBuffer(size_t bytes);

// `count` buffers of `bytes` bytes each, as allocateBuffer gives them, into
// buffers[0 .. count): the number made, fewer where the memory left can't
// hold them all. Under a memory limit they are one block, planned at once,
// as many as the room holds; its pages are charged at once, in huge pages,
// once the buffers' first few MiB have been left unwritten (memory_budget.h's
// mostUnwritten). Otherwise each is its own, which the C library may take
// from memory it already has. Released with releaseBuffers and the number
// made.
size_t allocateBuffers(char **buffers, size_t count, size_t bytes);
void releaseBuffers(char *const *buffers, size_t count, size_t bytes);

// The same, planned by `planner` where the functions above plan with the
// process's (memory_budget.h).
void *allocateBlockWith(MemoryPlanner &planner, size_t bytes);
void releaseBlockWith(MemoryPlanner &planner, void *block, size_t bytes);
void *allocateBufferWith(MemoryPlanner &planner, size_t bytes);
size_t allocateBuffersWith(MemoryPlanner &planner, char **buffers, size_t count, size_t bytes);
void releaseBuffersWith(MemoryPlanner &planner, char *const *buffers, size_t count, size_t bytes);

// A block of `bytes` bytes from either made `newBytes` long, its bytes kept
// but not its alignment, where it can be without a copy (the C library
// moves a large block by remapping its pages); null, with the block as it
// was, when it can't be. Released with releaseBlock and the new size.
void *resizeBuffer(void *block, size_t bytes, size_t newBytes);

// A zeroed block of `bytes` bytes (at least 1) whose pages cost memory only
// once written, or null: a header that claims two billion rows without
// columns needs the row pointers but never writes them. Not planned, since
// it is not written. Released with releaseSparseBlock and the same size.
void *allocateSparseBlock(size_t bytes);
void releaseSparseBlock(void *block, size_t bytes);
