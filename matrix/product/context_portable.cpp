// The portable kernel's context: its tile, and a's slivers packed two rows by
// two columns at a time where the build has SSE2.
#include "context.h"
#include "pack.h"

static_assert(portableTileRows <= maxTileRows && portableTileCols <= maxTileCols && portableTileRows % 2 == 0);

KernelContext portableContext() {
#if defined(__SSE2__)
    const PackSliverOfA packSliverOfA = packSliverOfASse2;
#else
    const PackSliverOfA packSliverOfA = nullptr;
#endif
    return {.kernel = Kernel::portable, .tileRows = portableTileRows, .tileCols = portableTileCols,
            .general = microKernelPortable, .exact = microKernelPortable, .largestWhole = nullptr,
            .packSliverOfA = packSliverOfA, .packSliverOfB = packWholeSliver<portableTileCols>};
}
