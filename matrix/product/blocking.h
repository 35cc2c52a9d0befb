// The blocks the product is cut into, each sized for the cache it is to stay
// in, and the blocks of the result that threads take: chosen together for
// each micro-kernel's tile and the caches of the CPU that runs it.
#pragma once

#include <cstddef>

#include "context.h"
#include "cpu.h"

// A kernel's context (context.h), and the blocks that go with its tile on a
// CPU's caches.
struct KernelPlan : KernelContext {
    // Inner dimension per block: a tileRows x blockDepth sliver of a and a
    // blockDepth x tileCols sliver of b share the L1.
    size_t blockDepth;
    // Rows per packed block of a on one thread: blockRows x blockDepth
    // values sit in the L2.
    size_t blockRows;
    // Columns per packed panel of b: blockDepth x blockCols values sit in a
    // share of the L3.
    size_t blockCols;
    // On several threads, a block of the result is what one thread takes at
    // a time: small enough that every thread takes several in a step, so
    // that the last to finish keeps the others waiting little, large enough
    // that taking one costs little beside computing it. They are halved,
    // down to the smallest, until every thread gets threadBlocksPerThread of
    // a step.
    size_t threadBlockRows, threadBlockCols;
    size_t smallestThreadBlockRows, smallestThreadBlockCols;
    // The threads share the packed panel of a for a group of the result's
    // rows; a group's panel takes at most groupPanelBytes, however tall a is:
    // groupRows, a whole number of the blocks threads take, so that only the
    // last group has a short one. (Not the bands a product is printed in.)
    size_t groupRows;
};

constexpr size_t threadBlocksPerThread = 8;

constexpr size_t groupPanelBytes = size_t(32) << 20;

// The plan for a kernel on a CPU with these caches (0 where a size is
// unknown: a core of 32 KiB L1, 512 KiB L2 and 32 MiB of L3 is assumed).
KernelPlan planFor(Kernel kernel, const CacheSizes &caches);

// The plan for the kernel on this CPU's caches, chosen once; the kernel must
// be one this CPU runs.
const KernelPlan &kernelPlan(Kernel kernel);

// The plan of the best kernel this CPU runs, chosen once.
const KernelPlan &bestKernelPlan();

// The same kernel with the blocks of the caches planFor assumes where none
// are known: chosen without asking the CPU for its caches.
const KernelPlan &bestKernelPlanForAssumedCaches();
