// Which worker takes which task of a product's phase first: every task is
// one worker's own, once; a worker's blocks of the result are the same at
// every step, a rectangle of them, about as many as any other worker's; and
// the block rows of a and block columns of b it packs are ones it computes
// next. (Who takes what is left is a matter of timing: not held here.)
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <utility>
#include <vector>

#include "step_tasks.h"

namespace {

struct PhaseShape {
    size_t blockRows, blocksPerRow; // of the step computed, and of the step packed
    bool copiesB;
    unsigned workers;
};

// A middle phase: packs the next step, computes this one, same blocks.
PhaseTasks middlePhase(const PhaseShape &s) {
    return {s.blockRows, 96, 128, s.blocksPerRow, s.blocksPerRow, true, true, s.copiesB};
}

using Owners = std::map<std::pair<StepTaskKind, size_t>, std::vector<unsigned>>;

Owners ownersOf(const PhaseTasks &phase, unsigned workers) {
    Owners owners;
    for (unsigned w = 0; w < workers; ++w) {
        const OwnTasks own = ownTasksOf(phase, w, workers);
        for (size_t i = 0; i < own.count; ++i) {
            const StepTask task = ownTaskAt(own, i);
            owners[{task.kind, task.index}].push_back(w);
        }
    }
    return owners;
}

std::string nameOf(const PhaseShape &s) {
    return std::to_string(s.blockRows) + "x" + std::to_string(s.blocksPerRow) + " on " + std::to_string(s.workers);
}

// Fewer blocks than workers, one block row or column, more block rows than
// workers, shapes that don't divide among them, the copies of b in place.
const PhaseShape shapes[] = {
    {1, 1, false, 4},   {1, 16, false, 15}, {21, 16, false, 15}, {21, 16, true, 15}, {7, 3, true, 4},
    {84, 1, false, 15}, {5, 2, false, 16},  {11, 32, false, 15}, {2, 1, false, 1},   {42, 32, false, 15},
    {42, 4, false, 15}, {6, 64, false, 7},
};

TEST(StepTasks, EveryTaskOfAPhaseIsOneWorkersOwnOnce) {
    for (const PhaseShape &s : shapes) {
        PhaseTasks first = middlePhase(s), last = middlePhase(s);
        first.blocksPerRow = 0, first.copiesB = false; // packs only
        last.nextBlocksPerRow = 0, last.packsA = last.packsB = false; // computes only
        for (const PhaseTasks &phase : {first, middlePhase(s), last}) {
            const Owners owners = ownersOf(phase, s.workers);
            const std::pair<StepTaskKind, size_t> counts[] = {{StepTaskKind::packA, phase.packsOfA()},
                                                              {StepTaskKind::packB, phase.packsOfB()},
                                                              {StepTaskKind::copyB, phase.copies()},
                                                              {StepTaskKind::compute, phase.computes()}};
            size_t all = 0;
            for (auto [kind, count] : counts) {
                all += count;
                for (size_t i = 0; i < count; ++i) {
                    auto found = owners.find({kind, i});
                    ASSERT_NE(found, owners.end()) << nameOf(s) << ": task " << i;
                    EXPECT_EQ(found->second.size(), 1u) << nameOf(s) << ": task " << i;
                }
            }
            EXPECT_EQ(owners.size(), all) << nameOf(s) << ": tasks past the phase's";
        }
    }
}

TEST(StepTasks, AWorkerComputesARectangleOfTheSameBlocksEveryStepAndPacksWhatItComputesNext) {
    for (const PhaseShape &s : shapes) {
        const PhaseTasks middle = middlePhase(s);
        PhaseTasks last = middle;
        last.nextBlocksPerRow = 0, last.packsA = last.packsB = false;
        const Owners now = ownersOf(middle, s.workers), atTheEnd = ownersOf(last, s.workers);
        std::vector<std::set<size_t>> rows(s.workers), cols(s.workers);
        std::vector<size_t> blocks(s.workers);
        for (size_t i = 0; i < middle.computes(); ++i) {
            const unsigned owner = now.at({StepTaskKind::compute, i})[0];
            EXPECT_EQ(atTheEnd.at({StepTaskKind::compute, i})[0], owner) << nameOf(s) << ": block " << i;
            rows[owner].insert(i / s.blocksPerRow), cols[owner].insert(i % s.blocksPerRow);
            ++blocks[owner];
        }
        for (unsigned w = 0; w < s.workers; ++w)
            EXPECT_EQ(blocks[w], rows[w].size() * cols[w].size()) << nameOf(s) << ": worker " << w << "'s rectangle";
        // As even as whole rows and columns allow, where there are enough of them.
        const double mean = double(middle.computes()) / s.workers;
        if (s.blockRows >= 4 * s.workers / std::min<size_t>(s.workers, s.blocksPerRow / 2 + 1) && mean >= 8) {
            EXPECT_LE(*std::max_element(blocks.begin(), blocks.end()), 1.5 * mean) << nameOf(s);
        }
        for (size_t r = 0; r < s.blockRows; ++r)
            EXPECT_TRUE(rows[now.at({StepTaskKind::packA, r})[0]].count(r)) << nameOf(s) << ": block row " << r;
        for (size_t c = 0; c < s.blocksPerRow; ++c)
            EXPECT_TRUE(cols[now.at({StepTaskKind::packB, c})[0]].count(c)) << nameOf(s) << ": block column " << c;
    }
}

} // namespace
