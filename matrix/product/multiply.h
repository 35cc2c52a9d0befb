// The matrix product behind matrix_mult: its entry points, and the plan a
// product runs.
//
// The product is blocked and packed as GotoBLAS and BLIS do it: the columns of
// b are cut into blocks for the L3 cache (a packed panel of b), the inner
// dimension into blocks for L1 (a sliver of a and one of b), the rows of a
// into blocks for L2 (a packed block of a), and a micro-kernel keeps a
// register tile of the result. Each job has its file: a CPU family's
// context, its kernels, tile and packers (context.h, context_*.cpp,
// microkernel_*.cpp); the blocks for the caches (blocking.h); packing
// (pack.h); the macro-kernel, a block of the result from packed panels
// (macro_kernel.h); on one thread its loop nest (single_thread.h), and on
// several the band scheduler (band_scheduler.h, step_tasks.h). Every value
// of the result still gathers its products one after another in increasing
// k: in registers within a block of k, and through the result between
// blocks. The first block starts from +0.0, and each product is
// rounded before it is added, so the bits are those of the plain triple loop,
// whatever the blocking, the kernel or the number of threads. Where every
// product of a block is exact (whole numbers whose product stays below 2^53,
// as in matrices read from text) there is no rounding to keep, and a kernel
// of fused multiply-adds, where the CPU has one, gives the same bits faster.
//
// On several threads the panels are packed once and shared, one block of k
// after the other; each thread computes its own blocks of the result at every
// step, then takes what the others have left: a thread on a busy core does
// fewer blocks instead of holding up the rest.
#pragma once

#include <cstddef>

#include "band_scheduler.h"
#include "blocking.h"
#include "matrix.h"

// Whether m's rows lie one after another, as matrix_alloc lays them out
// (matrix.h): values[i] == values[0] + i * cols.
bool rowsAreOneBlock(const Matrix *m);

// The number of threads that a product of a rows x depth and a depth x cols
// matrix is worth on the CPUs available.
unsigned workersForProduct(size_t rows, size_t cols, size_t depth);

// Sets c = a x b, where c already has a's rows and b's cols, on at most
// `threads` threads (at least 1) with the given plan's kernels and blocks,
// or where it is null the best kernel this CPU runs (for a product of one
// portable tile or less the portable kernel, and for a small one the blocks
// of the caches assumed: multiply.cpp's planOf). The tests and benchmarks
// hold every choice to the same bits.
void multiplyIntoWith(const Matrix *a, const Matrix *b, Matrix *c, unsigned threads, const KernelPlan *plan);

// Whether a product in bands (multiplyIntoInBands) of a and b into c packs
// b's panels once, in b's own values, for all its bands: where b's rows lie
// one after another, in one block of columns (the blockCols of the plan the
// product takes: for a small product, that of the caches assumed) of whole
// slivers (its tileCols), and neither a's rows nor c's lie among them.
bool packsBInPlace(const Matrix *a, const Matrix *b, const Matrix *c);

// c = a x b with the best kernel, as multiplyIntoWith gives it, computed a
// band of c's rows at a time on `threads` threads, the bands ending at rows
// bandEnds[0] < .. < bandEnds[bands - 1] == c's rows. Where packsBInPlace,
// the first band copies each panel of b it packs onto b's rows of the panel,
// where the later bands take it: b is used up, its values no longer b's.
// Elsewhere each band packs its own panels of b into the same small sets
// and b is left as it was (packing b once into fresh memory instead takes
// b's size more of it: bench/README.md). c's rows need lie one after another only
// within each band, so that the bands may share one block of rows, each
// band's values there until done is told of the next. done(context, rows)
// is called on the calling thread after each band, c's rows [0, rows) then
// final, and may run routines on the workers; when it returns false the
// product stops there. fill(context), where not null, is called by a thread
// that would wait, within a band or at its end, until it returns false.
// Returns false, having done nothing, where memory for the bands can't be
// had.
bool multiplyIntoInBands(const Matrix *a, Matrix *b, Matrix *c, unsigned threads, const size_t *bandEnds,
                         size_t bands, BandDone done, BandFill fill, void *context);
