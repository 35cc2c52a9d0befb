// The tasks of one phase of a product on several threads, and which of them
// each worker takes first.
//
// Phase p packs step p's panels (a block row of a, or a block column of b, a
// task) and computes step p - 1 (a block of the result a task); where b is
// packed in place, it also copies step p - 1's panel of b onto b's rows.
//
// A worker's own blocks of the result are a rectangle of the step's blocks:
// the workers stand in column groups, each group a share of the columns, its
// rows shared among the group's workers. A worker then reads only its
// rows' share of a's panel and its group's share of b's, rather than all of
// b's, and both it and its blocks of the result stay in its core's caches:
// the cores' caches are not one (cores of other chiplets, or of other
// machines' guests, share none), and a line another core wrote comes slowly.
// It computes the same blocks at every step of the same block of columns,
// and packs block rows of a and block columns of b that it computes at the
// next step. Workers take their own tasks first, then whatever the others
// have left.
#pragma once

#include <cstddef>

enum class StepTaskKind { packA, packB, copyB, compute };

struct StepTask {
    StepTaskKind kind;
    size_t index; // the block row of a, the block column of b, or the block of the result (row-major)
};

// What phase p has to do: the step's block rows of a (the same in every
// step) and their shape, the blocks per row of step p - 1, which it computes
// (0 in phase 0), and of step p, which it packs (0 past the last step), and
// whether it packs step p's a and b, and copies step p - 1's b.
struct PhaseTasks {
    size_t blockRows;
    size_t taskRows, taskCols; // a block of the result, in values
    size_t blocksPerRow, nextBlocksPerRow;
    bool packsA, packsB, copiesB;
    size_t packsOfA() const { return packsA ? blockRows : 0; }
    size_t packsOfB() const { return packsB ? nextBlocksPerRow : 0; }
    size_t copies() const { return copiesB ? blocksPerRow : 0; }
    size_t computes() const { return blockRows * blocksPerRow; }
};

// A worker's own tasks of a phase, worked out once: how many, and where.
struct OwnTasks {
    size_t count;
    // Where they lie, for ownTaskAt.
    size_t blocksPerRow;
    size_t computeRows, computeCols, firstComputeRow, firstComputeCol;
    size_t packsOfA, firstPackOfA, packOfAStride;
    size_t packsOfB, firstPackOfB, packOfBStride;
    size_t copies, firstCopy;
};

// Worker `worker`'s own tasks of the phase, of `workers` in all.
OwnTasks ownTasksOf(const PhaseTasks &phase, unsigned worker, unsigned workers);

// The worker's own task at `position` (below its count): its blocks of the
// result row by row, with its packs and copies spread evenly among them, so
// that while some threads read the next step's panels from memory others
// compute.
StepTask ownTaskAt(const OwnTasks &own, size_t position);
