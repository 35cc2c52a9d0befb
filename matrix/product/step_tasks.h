// The tasks of one phase of a product on several threads, and which of them
// each worker takes first.
//
// Phase p packs step p's panels (a block row of a, or a block column of b, a
// task) and computes step p - 1 (a block of the result a task); where b is
// packed in place, it also copies step p - 1's panel of b onto b's rows. A
// worker's own tasks are the same blocks of the result at every step, and
// the block rows of a it packs are those it computes at the next step: both
// then stay in its core's caches. Workers take their own tasks first, then
// whatever the others have left.
#pragma once

#include <cstddef>

enum class StepTaskKind { packA, packB, copyB, compute };

struct StepTask {
    StepTaskKind kind;
    size_t index; // the block row of a, the block column of b, or the block of the result (row-major)
};

// What phase p has to do: its step's block rows of a to pack (none past the
// last step), its block columns of b to pack and copy, the blocks of the
// result of step p - 1 (none in phase 0) and, for the block rows of a, how
// many blocks of the result step p has in each block row (from which the
// worker that will compute them follows).
struct PhaseTasks {
    size_t packsOfA, packsOfB, copies, computes;
    size_t nextBlocksPerRow;
};

// How many tasks worker `worker` of `workers` has of its own in the phase.
size_t ownTaskCount(const PhaseTasks &phase, unsigned worker, unsigned workers);

// The worker's own task at `position` (below ownTaskCount): its packs and
// copies spread evenly among its blocks of the result, so that while some
// threads read the next step's panels from memory others compute.
StepTask ownTaskAt(const PhaseTasks &phase, unsigned worker, unsigned workers, size_t position);
