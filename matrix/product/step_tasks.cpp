#include "step_tasks.h"

namespace {

struct Span {
    size_t begin, end;
    size_t size() const { return end - begin; }
};

// Worker w's even share of `count` things.
Span shareOf(size_t count, unsigned worker, unsigned workers) {
    return {count * worker / workers, count * (worker + 1) / workers};
}

// The worker's blocks of the result in a phase of `computes` of them: the
// same share of a step's blocks at every step of the same blocks.
Span computesOf(size_t computes, unsigned worker, unsigned workers) { return shareOf(computes, worker, workers); }

// The block rows of a whose first block of the result, at the next step, is
// the worker's: [ceil(first / perRow), ceil(end / perRow)).
Span packsOfAOf(const PhaseTasks &phase, unsigned worker, unsigned workers) {
    if (phase.packsOfA == 0 || phase.nextBlocksPerRow == 0) return {0, 0};
    const size_t perRow = phase.nextBlocksPerRow;
    const Span next = computesOf(phase.packsOfA * perRow, worker, workers);
    return {(next.begin + perRow - 1) / perRow, (next.end + perRow - 1) / perRow};
}

// Its packs of b's block columns, then its copies, as one share.
Span othersOf(const PhaseTasks &phase, unsigned worker, unsigned workers) {
    return shareOf(phase.packsOfB + phase.copies, worker, workers);
}

} // namespace

size_t ownTaskCount(const PhaseTasks &phase, unsigned worker, unsigned workers) {
    return computesOf(phase.computes, worker, workers).size() + packsOfAOf(phase, worker, workers).size() +
           othersOf(phase, worker, workers).size();
}

StepTask ownTaskAt(const PhaseTasks &phase, unsigned worker, unsigned workers, size_t position) {
    const Span computes = computesOf(phase.computes, worker, workers);
    const Span packsOfA = packsOfAOf(phase, worker, workers), others = othersOf(phase, worker, workers);
    const size_t side = packsOfA.size() + others.size(), all = side + computes.size();
    // Spread evenly: the side tasks among the first `position` are
    // position * side / all, rounded down; and among the side tasks so the
    // packs of a.
    const size_t sideBefore = position * side / all;
    if ((position + 1) * side / all == sideBefore) return {StepTaskKind::compute, computes.begin + position - sideBefore};
    const size_t aBefore = sideBefore * packsOfA.size() / side;
    if ((sideBefore + 1) * packsOfA.size() / side > aBefore) return {StepTaskKind::packA, packsOfA.begin + aBefore};
    const size_t other = others.begin + sideBefore - aBefore;
    if (other < phase.packsOfB) return {StepTaskKind::packB, other};
    return {StepTaskKind::copyB, other - phase.packsOfB};
}
