// Which worker takes which task of a product's phase first: every task is
// one worker's own, once; a worker's blocks of the result are the same at
// every step, and the block rows of a it packs are the ones it computes
// next. (Who takes what is left is a matter of timing: not held here.)
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

#include "step_tasks.h"

namespace {

struct PhaseShape {
    size_t blockRows, blocksPerRow; // of the step computed, and of the step packed
    size_t packsOfB, copies;
    unsigned workers;
};

// A middle phase: packs the next step, computes this one, same blocks.
PhaseTasks middlePhase(const PhaseShape &s) {
    return {s.blockRows, s.packsOfB, s.copies, s.blockRows * s.blocksPerRow, s.blocksPerRow};
}

using Owners = std::map<std::pair<StepTaskKind, size_t>, std::vector<unsigned>>;

Owners ownersOf(const PhaseTasks &phase, unsigned workers) {
    Owners owners;
    for (unsigned w = 0; w < workers; ++w)
        for (size_t i = 0; i < ownTaskCount(phase, w, workers); ++i) {
            const StepTask task = ownTaskAt(phase, w, workers, i);
            owners[{task.kind, task.index}].push_back(w);
        }
    return owners;
}

// Fewer tasks than workers, one block row, more block rows than workers,
// rows that don't divide among them, and the copies of b in place.
const PhaseShape shapes[] = {
    {1, 1, 1, 0, 4},   {1, 8, 8, 0, 15}, {21, 8, 8, 0, 15}, {21, 8, 8, 8, 15}, {7, 3, 3, 3, 4},
    {84, 1, 1, 0, 15}, {5, 2, 2, 0, 16}, {11, 16, 16, 0, 15}, {2, 1, 1, 0, 1},
};

TEST(StepTasks, EveryTaskOfAPhaseIsOneWorkersOwnOnce) {
    for (const PhaseShape &s : shapes) {
        const PhaseTasks first{s.blockRows, s.packsOfB, 0, 0, s.blocksPerRow};        // packs only
        const PhaseTasks last{0, 0, s.copies, s.blockRows * s.blocksPerRow, 0}; // computes only
        for (const PhaseTasks &phase : {first, middlePhase(s), last}) {
            const Owners owners = ownersOf(phase, s.workers);
            const std::pair<StepTaskKind, size_t> counts[] = {{StepTaskKind::packA, phase.packsOfA},
                                                              {StepTaskKind::packB, phase.packsOfB},
                                                              {StepTaskKind::copyB, phase.copies},
                                                              {StepTaskKind::compute, phase.computes}};
            size_t all = 0;
            for (auto [kind, count] : counts) {
                all += count;
                for (size_t i = 0; i < count; ++i) {
                    auto found = owners.find({kind, i});
                    ASSERT_NE(found, owners.end()) << s.blockRows << "x" << s.blocksPerRow << " task " << i;
                    EXPECT_EQ(found->second.size(), 1u) << s.blockRows << "x" << s.blocksPerRow << " task " << i;
                }
            }
            EXPECT_EQ(owners.size(), all) << "tasks past the phase's";
        }
    }
}

TEST(StepTasks, AWorkerComputesTheSameBlocksEveryStepAndPacksTheRowsOfAItComputesNext) {
    for (const PhaseShape &s : shapes) {
        const PhaseTasks middle = middlePhase(s), last{0, 0, 0, s.blockRows * s.blocksPerRow, 0};
        const Owners now = ownersOf(middle, s.workers), atTheEnd = ownersOf(last, s.workers);
        std::vector<size_t> blocks(s.workers);
        for (size_t i = 0; i < middle.computes; ++i) {
            const unsigned owner = now.at({StepTaskKind::compute, i})[0];
            EXPECT_EQ(atTheEnd.at({StepTaskKind::compute, i})[0], owner) << "block " << i;
            ++blocks[owner];
        }
        const auto [fewest, most] = std::minmax_element(blocks.begin(), blocks.end());
        EXPECT_LE(*most - *fewest, 1u) << s.blockRows << "x" << s.blocksPerRow << " on " << s.workers;
        // The next step has the same blocks: block row r's first block is computed by its packer.
        for (size_t r = 0; r < s.blockRows; ++r)
            EXPECT_EQ(now.at({StepTaskKind::packA, r})[0], now.at({StepTaskKind::compute, r * s.blocksPerRow})[0])
                << s.blockRows << "x" << s.blocksPerRow << " on " << s.workers << ": block row " << r;
    }
}

} // namespace
