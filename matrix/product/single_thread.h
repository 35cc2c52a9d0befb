// The product on the calling thread alone: the loop nest around the
// macro-kernel. For each block of columns and block of the inner dimension
// in turn, b's panel for the L3 is packed, then for each block of rows a's
// block for the L2, which the macro-kernel multiplies by the panel.
//
// A product in bands on one worker (band_scheduler.h) gives the same bits,
// but where one thread runs the product this nest stays: it packs a's rows a
// block for the L2 at a time and computes them while they are there, where a
// band packs every row of a step before it computes any, and reads them back
// from the L3 or memory, with twice the panels' memory and the phases'
// bookkeeping beside (4-6 % slower for mult 2000 and mult 300 on one CPU).
#pragma once

#include <cstddef>

#include "macro_kernel.h"

// The product's rows [row0, row0 + m). The blocks of the inner dimension run
// in increasing order, and each but the first adds to what the ones before
// it left in the result. Exits the program where memory for the packed
// blocks can't be had.
void multiplyAlone(const Product &p, size_t row0, size_t m);
