// A CPU family's part of the product, chosen once: its micro-kernels, their
// register tile, the packers that lay a's and b's slivers out for them, and
// the test that lets blocks of exact products take the fused kernel.
//
// Each family fills the record in a context file of its own
// (context_portable.cpp, context_x86.cpp, context_neon.cpp) and has its line
// in contexts.cpp's list, best first. The packing, the macro-kernel and the
// band scheduler read only the record (blocking.h adds the blocks for the
// CPU's caches), never which CPU they run on. A new family is:
// - its macro in instruction_sets.h, which its files are compiled under;
// - its kernel file, microkernel_<family>.cpp, its kernels and tile declared
//   in microkernel.h;
// - where it packs a's slivers with its vectors, pack_<family>.cpp, declared
//   in pack.h (packA copies value by value where the record has none);
// - its context file, context_<family>.cpp, declared at the foot of this
//   header;
// - its Kernel below (kernelCount with it, and maxTileRows and maxTileCols
//   where its tile is larger), and its name and its line in contexts.cpp's
//   list, best first (with its test of the CPU in cpu.h, and its feature in
//   bestKernelFor, where not every CPU of its architecture has it);
// - its files in matrix/CMakeLists.txt;
// - in the tests, its line in multiply_test.cpp's eachKernel, which holds
//   every kernel to the plain loop, and its checks beside the others' in
//   contexts_test.cpp and blocking_test.cpp.
// Nothing else names it.
#pragma once

#include <cstddef>

#include "microkernel.h"

// The micro-kernels the product may run, each with its own tile.
enum class Kernel { portable, avx2, avx512, neon };
constexpr size_t kernelCount = 4; // the kernels above

// The largest tile of any kernel: the scratch tile of a block's edge.
constexpr size_t maxTileRows = 12, maxTileCols = 16;

// Packs a whole sliver of a, rows[0 .. sliver) from their column 0, into
// `out` column after column, sliver values to a column, for as many of the
// depth columns as it takes with the CPU's vectors; returns how many that
// was (packA copies the rest).
using PackSliverOfA = size_t (*)(const double *const *rows, size_t sliver, size_t depth, double *out);

// Packs a whole sliver of b, the tile's columns [column, column + tileCols)
// of rows[0 .. depth), into `out` row after row.
using PackSliverOfB = void (*)(const double *const *rows, size_t column, size_t depth, double *out);

struct KernelContext {
    Kernel kernel;
    const char *name = nullptr; // kernelName's, set by contextOf
    size_t tileRows, tileCols; // at most maxTileRows x maxTileCols; tileRows even
    MicroKernel general;       // rounds each product before it adds it
    MicroKernel exact;         // for blocks whose products are all exact: faster where the CPU fuses, else `general`
    // The largest magnitude among a packed panel's values where all are
    // whole numbers, else infinity (the check behind `exact`); null where
    // `exact` is `general`, and nothing need be looked at.
    double (*largestWhole)(const double *values, size_t count);
    PackSliverOfA packSliverOfA; // null where packA copies every value itself
    PackSliverOfB packSliverOfB;
};

// "portable", "avx2", "avx512" or "neon", on any CPU.
const char *kernelName(Kernel kernel);

// Whether this CPU runs the kernel.
bool cpuRuns(Kernel kernel);

// The kernel's context where this build has the kernel (its fused kernel
// only where this CPU fuses), else the portable one under the kernel's
// name.
KernelContext contextOf(Kernel kernel);

// The kernel a CPU with these features runs best, as bestKernelThisCpuRuns
// finds for this CPU: on x86-64 AVX-512, else AVX2, else the portable one;
// on aarch64 NEON, which every CPU there has.
Kernel bestKernelFor(bool avx2, bool avx512f);

// The first kernel of contexts.cpp's list that this CPU runs.
Kernel bestKernelThisCpuRuns();

// Each family's contexts, from its context file.
KernelContext portableContext();
#if defined(MATRIX_HAVE_AVX2)
KernelContext avx2Context();
#endif
#if defined(MATRIX_HAVE_AVX512)
KernelContext avx512Context();
#endif
#if defined(MATRIX_HAVE_NEON)
KernelContext neonContext();
#endif
