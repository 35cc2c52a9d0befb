#include "step_tasks.h"

#include <algorithm>
#include <cstdint>

namespace {

struct Span {
    size_t begin, end;
    size_t size() const { return end - begin; }
};

Span shareOf(size_t count, size_t part, size_t parts) { return {count * part / parts, count * (part + 1) / parts}; }

// The part of `parts` shares of `count` that holds i (shareOf's inverse).
size_t partHolding(size_t i, size_t count, size_t parts) { return ((i + 1) * parts - 1) / count; }

// How the workers stand over a step of rows x perRow blocks: in `groups`
// column groups, so many that a worker's rectangle is about as many values
// tall as wide (the panels it reads are then the smallest), and no more than
// half the columns, so that every group, its columns in proportion to its
// workers, has some; and so many, where the columns allow, that no group has
// more workers than there are rows.
struct Grid {
    size_t rows, perRow, groups;
    unsigned workers;
};

Grid gridOf(const PhaseTasks &phase, size_t perRow, unsigned workers) {
    const size_t most = std::max<size_t>(std::min<size_t>(workers, perRow / 2), 1);
    const size_t least = std::min((workers + phase.blockRows - 1) / std::max<size_t>(phase.blockRows, 1), most);
    // The whole number nearest sqrt(workers x wide / tall), in whole numbers
    // (the programs link no maths library): the largest g with
    // (2g - 1)^2 x tall <= 4 x workers x wide. A band's values, and a
    // step's columns, are far below 2^32: no product here overflows.
    const uint64_t wide = uint64_t(perRow) * phase.taskCols, tall = std::max<uint64_t>(phase.blockRows * phase.taskRows, 1);
    size_t groups = 1;
    while (groups < most && (2 * groups + 1) * (2 * groups + 1) * tall <= 4 * uint64_t(workers) * wide) ++groups;
    return {phase.blockRows, perRow, std::max(groups, least), workers};
}

Span workersOfGroup(const Grid &grid, size_t group) { return shareOf(grid.workers, group, grid.groups); }

Span columnsOfGroup(const Grid &grid, size_t group) {
    const Span workers = workersOfGroup(grid, group);
    return {grid.perRow * workers.begin / grid.workers, grid.perRow * workers.end / grid.workers};
}

struct Rectangle {
    Span rows, cols;
    size_t group, inGroup, groupWorkers;
};

Rectangle rectangleOf(const Grid &grid, unsigned worker) {
    const size_t group = partHolding(worker, grid.workers, grid.groups);
    const Span workers = workersOfGroup(grid, group);
    // A group of more workers than rows leaves its last ones none.
    const size_t inGroup = worker - workers.begin, withRows = std::min(workers.size(), grid.rows);
    const Span rows = inGroup < withRows ? shareOf(grid.rows, inGroup, withRows) : Span{0, 0};
    return {rows, columnsOfGroup(grid, group), group, inGroup, workers.size()};
}

// Row r of a: packed for the next step by a worker of group r % groups whose
// rows hold it, every groups-th of them from the first; column c of b: by one
// of the workers of its group with rows, in turn.
size_t packsOfAIn(const Rectangle &mine, const Grid &grid) {
    // The rows below x that are group g's: (x + groups - 1 - g) / groups.
    const size_t skip = grid.groups - 1 - mine.group;
    return (mine.rows.end + skip) / grid.groups - (mine.rows.begin + skip) / grid.groups;
}
size_t firstPackOfAIn(const Rectangle &mine, const Grid &grid) {
    return mine.rows.begin + (mine.group + grid.groups - mine.rows.begin % grid.groups) % grid.groups;
}
size_t packersOfB(const Rectangle &mine, const Grid &grid) { return std::min(mine.groupWorkers, grid.rows); }
size_t packsOfBIn(const Rectangle &mine, const Grid &grid) {
    const size_t width = mine.cols.size(), packers = packersOfB(mine, grid);
    return mine.inGroup < std::min(width, packers) ? (width - mine.inGroup + packers - 1) / packers : 0;
}

} // namespace

OwnTasks ownTasksOf(const PhaseTasks &phase, unsigned worker, unsigned workers) {
    OwnTasks own{};
    own.blocksPerRow = phase.blocksPerRow;
    if (phase.blocksPerRow) {
        const Rectangle computes = rectangleOf(gridOf(phase, phase.blocksPerRow, workers), worker);
        own.computeRows = computes.rows.size(), own.computeCols = computes.cols.size();
        own.firstComputeRow = computes.rows.begin, own.firstComputeCol = computes.cols.begin;
    }
    if (phase.nextBlocksPerRow) {
        const Grid grid = gridOf(phase, phase.nextBlocksPerRow, workers);
        const Rectangle next = rectangleOf(grid, worker);
        if (phase.packsA)
            own.packsOfA = packsOfAIn(next, grid), own.firstPackOfA = firstPackOfAIn(next, grid),
            own.packOfAStride = grid.groups;
        if (phase.packsB)
            own.packsOfB = packsOfBIn(next, grid), own.firstPackOfB = next.cols.begin + next.inGroup,
            own.packOfBStride = packersOfB(next, grid);
    }
    const Span copies = shareOf(phase.copies(), worker, workers);
    own.copies = copies.size(), own.firstCopy = copies.begin;
    own.count = own.computeRows * own.computeCols + own.packsOfA + own.packsOfB + own.copies;
    return own;
}

StepTask ownTaskAt(const OwnTasks &own, size_t position) {
    const size_t side = own.packsOfA + own.packsOfB + own.copies, all = own.count;
    // Spread evenly: the side tasks among the first `position` are
    // position * side / all, rounded down; and among the side tasks so the
    // packs of a, then those of b.
    const size_t sideBefore = position * side / all;
    if ((position + 1) * side / all == sideBefore) {
        const size_t k = position - sideBefore;
        const size_t row = own.firstComputeRow + k / own.computeCols, col = own.firstComputeCol + k % own.computeCols;
        return {StepTaskKind::compute, row * own.blocksPerRow + col};
    }
    const size_t aBefore = sideBefore * own.packsOfA / side;
    if ((sideBefore + 1) * own.packsOfA / side > aBefore)
        return {StepTaskKind::packA, own.firstPackOfA + aBefore * own.packOfAStride};
    const size_t other = sideBefore - aBefore; // b's packs, then the copies
    if (other < own.packsOfB) return {StepTaskKind::packB, own.firstPackOfB + other * own.packOfBStride};
    return {StepTaskKind::copyB, own.firstCopy + other - own.packsOfB};
}
