// The band scheduler: the product of bands of the result's rows on several
// threads, each band's work cut into steps, one for each block of columns
// and block of the inner dimension, in the order in which the values gather
// their products. A step packs its panels of a and b into buffers that all
// threads share, then computes its blocks of the result (the macro-kernel's).
// Each thread has its own blocks of each step, the same every step
// (step_tasks.h), and once it has done them takes what is left of the
// others': a thread on a busy core simply does fewer of them. Nothing of a
// step is computed before everything of the step before it is done: each
// value still gathers its products in increasing k.
#pragma once

#include <cstddef>

#include "macro_kernel.h"

// Told after each band of a product in bands that the result's rows
// [row0, rows) are final, row0 the first row of the first band; returns
// false to stop the product there.
using BandDone = bool (*)(void *context, size_t rows);
// Other work that the threads of a product in bands do where they would
// wait: does a piece of it and returns true, or returns false when none is
// left.
using BandFill = bool (*)(void *context);

// The most rows of the bands from row0 that end at bandEnds[0 .. bands).
size_t tallestBand(size_t row0, const size_t *bandEnds, size_t bands);

// Where a band's panels of b come from.
enum class BPanels {
    packedByEachBand, // packed by the band into the shared panels; b is left as it was
    packedOntoB,      // packed so, then copied onto b's rows of each step, for the bands after it
    readFromB,        // on b's rows, where the first band copied them: the band packs no b
};

// The bands of the product's rows from row0 that end at bandEnds[0 ..
// bands), one after another on `threads` threads, on panels taken once for
// all of them. With `bPanels` packedOntoB (where packsBInPlace holds: b's
// values are then used up) the first band copies its panels of b onto b's
// rows and the later ones read them there; where there is a single band, or
// no memory for the magnitudes found in them, each band packs its own.
// done(context, rows), where not null, follows each band, rows [row0, rows)
// then final; false stops the product there. fill(context), where not null,
// is the threads' other work. Returns false, having done nothing, when memory
// for the panels can't be had.
bool multiplyBands(const Product &p, unsigned threads, size_t row0, const size_t *bandEnds, size_t bands,
                   BPanels bPanels, BandDone done, BandFill fill, void *context);
