// What is wrong with a matrix file, and how it is said.
#pragma once

#include <cstdint>

struct Fault {
    enum Kind { none, outOfRange, valueCount, headerCount, negativeRows, negativeCols, missingRows, extraData, readError };
    Kind kind = none;
    uint64_t line = UINT64_MAX;     // counted from 1
    uint64_t expected = 0, found = 0; // values or rows, for the counts
    int error = 0;                  // errno, for a read that failed
};

// A read of the file that failed with errno `error`.
inline Fault readFault(int error) {
    Fault fault;
    fault.kind = Fault::readError;
    fault.error = error;
    return fault;
}

// Writes the one line that says what is wrong with the file `name` to
// standard error: "matcalc: NAME:LINE: what" or, for a read that failed,
// "matcalc: NAME: reason".
void reportFault(const char *name, const Fault &fault);

// "matcalc: NAME: reason" for a file that can't be read.
void reportReadError(const char *name, int error);
