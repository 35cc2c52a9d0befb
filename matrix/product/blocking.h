// The blocks the product is cut into: the cache blocks, each sized for the
// cache it is to stay in (Zen 3: 32 KiB L1 and 512 KiB L2 per core, 32 MiB
// L3 per eight cores), and the blocks of the result that threads take.
#pragma once

#include <cstddef>

#include "microkernel.h"

// Inner dimension per block: a kernelRows x blockDepth sliver of a (12 KiB)
// and a blockDepth x kernelCols sliver of b (16 KiB) share the L1.
constexpr size_t blockDepth = 256;
// Rows per packed block of a: blockRows x blockDepth doubles (288 KiB) sit in
// the L2.
constexpr size_t blockRows = 144;
// Columns per packed panel of b: blockDepth x blockCols doubles (8 MiB) sit
// in a share of the L3.
constexpr size_t blockCols = 4096;

// On several threads, a block of the result is what one thread takes at a
// time: small enough that every thread takes several in a step, so that the
// last to finish keeps the others waiting little, large enough that taking
// one costs little beside computing it. They are halved, down to the
// smallest, until every thread gets threadBlocksPerThread of a step.
constexpr size_t threadBlockRows = 16 * kernelRows;        // 96
constexpr size_t threadBlockCols = 64 * kernelCols;        // 512
constexpr size_t smallestThreadBlockRows = 4 * kernelRows; // 24
constexpr size_t smallestThreadBlockCols = 8 * kernelCols; // 64
constexpr size_t threadBlocksPerThread = 8;

// The threads share the packed panel of a for a band of the result's rows;
// a band's panel takes at most bandPanelBytes, however tall a is. A whole
// number of the blocks threads take, so that only the last band has a short one.
constexpr size_t bandPanelBytes = size_t(32) << 20;
constexpr size_t bandRows = bandPanelBytes / (blockDepth * sizeof(double)) / threadBlockRows * threadBlockRows;
static_assert(bandRows == 16320);
