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
    return {phase.blockRows, perRow, std::max(groups, std::max<size_t>(least, 1)), workers};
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
// rows hold it. Column c of b: by one of the workers of its group, in turn.
size_t packsOfAIn(const Rectangle &mine, const Grid &grid) {
    // The rows below x that are group g's: (x + groups - 1 - g) / groups.
    const size_t skip = grid.groups - 1 - mine.group;
    return (mine.rows.end + skip) / grid.groups - (mine.rows.begin + skip) / grid.groups;
}
size_t packOfAAt(const Rectangle &mine, const Grid &grid, size_t k) {
    const size_t first = mine.rows.begin + (mine.group + grid.groups - mine.rows.begin % grid.groups) % grid.groups;
    return first + k * grid.groups;
}
// (Of a group's workers only those with rows: a group may have more.)
size_t packersOfB(const Rectangle &mine, const Grid &grid) { return std::min(mine.groupWorkers, grid.rows); }
size_t packsOfBIn(const Rectangle &mine, const Grid &grid) {
    const size_t width = mine.cols.size(), packers = packersOfB(mine, grid);
    return mine.inGroup < std::min(width, packers) ? (width - mine.inGroup + packers - 1) / packers : 0;
}
size_t packOfBAt(const Rectangle &mine, const Grid &grid, size_t k) {
    return mine.cols.begin + mine.inGroup + k * packersOfB(mine, grid);
}

// Everything a worker has of its own in a phase.
struct Own {
    Rectangle computes;             // of this phase's step
    Rectangle next;                 // of the next step, whose panels it packs
    Grid nextGrid;
    size_t packsOfA, packsOfB;      // of the next step
    Span copies;
    size_t computeCount() const { return computes.rows.size() * computes.cols.size(); }
    size_t side() const { return packsOfA + packsOfB + copies.size(); }
};

Own ownOf(const PhaseTasks &phase, unsigned worker, unsigned workers) {
    Own own{};
    if (phase.blocksPerRow) own.computes = rectangleOf(gridOf(phase, phase.blocksPerRow, workers), worker);
    if (phase.nextBlocksPerRow) {
        own.nextGrid = gridOf(phase, phase.nextBlocksPerRow, workers);
        own.next = rectangleOf(own.nextGrid, worker);
        own.packsOfA = phase.packsA ? packsOfAIn(own.next, own.nextGrid) : 0;
        own.packsOfB = phase.packsB ? packsOfBIn(own.next, own.nextGrid) : 0;
    }
    own.copies = shareOf(phase.copies(), worker, workers);
    return own;
}

} // namespace

size_t ownTaskCount(const PhaseTasks &phase, unsigned worker, unsigned workers) {
    const Own own = ownOf(phase, worker, workers);
    return own.computeCount() + own.side();
}

StepTask ownTaskAt(const PhaseTasks &phase, unsigned worker, unsigned workers, size_t position) {
    const Own own = ownOf(phase, worker, workers);
    const size_t side = own.side(), all = side + own.computeCount();
    // Spread evenly: the side tasks among the first `position` are
    // position * side / all, rounded down; and among the side tasks so the
    // packs of a, then those of b.
    const size_t sideBefore = position * side / all;
    if ((position + 1) * side / all == sideBefore) {
        const size_t k = position - sideBefore, width = own.computes.cols.size();
        const size_t row = own.computes.rows.begin + k / width, col = own.computes.cols.begin + k % width;
        return {StepTaskKind::compute, row * phase.blocksPerRow + col};
    }
    const size_t aBefore = sideBefore * own.packsOfA / side;
    if ((sideBefore + 1) * own.packsOfA / side > aBefore)
        return {StepTaskKind::packA, packOfAAt(own.next, own.nextGrid, aBefore)};
    const size_t other = sideBefore - aBefore; // b's packs, then the copies
    if (other < own.packsOfB) return {StepTaskKind::packB, packOfBAt(own.next, own.nextGrid, other)};
    return {StepTaskKind::copyB, own.copies.begin + other - own.packsOfB};
}
