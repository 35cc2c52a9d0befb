/*
 * Multiplies a range of a's rows by b in blocks, through two buffers allocated once and refilled
 * as the loops advance. One packed panel of b serves all the row blocks inside its loop, so it has
 * to be packed before them and stay unchanged until they are done.
 */
#include "single_thread.h"

#include <algorithm>

#include "ceil_div.h"
#include "failure.h"
#include "memory_blocks.h"
#include "pack.h"

namespace {

double *allocateDoubles(size_t count) {
    double *p = static_cast<double *>(allocateBlock(count * sizeof(double)));
    if (!p) dieOutOfMemory();
    return p;
}

} // namespace

void multiplyAlone(const Product &p, size_t row0, size_t m) {
    const KernelPlan &plan = *p.plan;
    const size_t n = p.c->cols, depthAll = p.a->cols;
    // Sized for the largest block, its width rounded up to whole tiles: 10 columns with tiles of 4
    // take room for 12.
    const size_t packedBCount = plan.blockDepth * roundUp(std::min(plan.blockCols, n), plan.tileCols);
    const size_t packedACount = plan.blockDepth * roundUp(std::min(plan.blockRows, m), plan.tileRows);
    double *packedB = allocateDoubles(packedBCount);
    double *packedA = allocateDoubles(packedACount);
    for (size_t jc = 0; jc < n; jc += plan.blockCols) {
        size_t nc = std::min(plan.blockCols, n - jc);
        for (size_t pc = 0; pc < depthAll; pc += plan.blockDepth) {
            size_t kc = std::min(plan.blockDepth, depthAll - pc);
            packB(plan, p.b, pc, kc, jc, nc, packedB);
            const double largestB = largestWholeMagnitude(plan, packedB, kc * roundUp(nc, plan.tileCols));
            for (size_t ic = row0; ic < row0 + m; ic += plan.blockRows) {
                size_t mc = std::min(plan.blockRows, row0 + m - ic);
                packA(plan, p.a, ic, mc, pc, kc, packedA);
                const double largestA = largestWholeMagnitude(plan, packedA, kc * roundUp(mc, plan.tileRows));
                // The kernel is chosen anew for each pair of blocks, from the largest magnitudes
                // in both.
                multiplyPanels(p, kernelFor(plan, largestA, largestB), kc, packedA, packedB, ic, mc, jc, nc, pc > 0);
            }
        }
    }
    releaseBlock(packedA, packedACount * sizeof(double));
    releaseBlock(packedB, packedBCount * sizeof(double));
}

