// The matrix text file (what matcalc reads) and the printed form (what it writes).
//
// A matrix file is a header line with the row and column counts, then one line
// per row with that row's values. Tokens are split at spaces; runs of spaces
// fold and leading ones are skipped. Trailing tokens made only of white space
// (a carriage return, the space matcalc prints after each value) are not
// values; every other token is read like atoi. A file that breaks the format
// is rejected with one line on standard error naming the file and the line.
#pragma once

#include <cstddef>

#include "matrix.h"

// Reads the matrix file at `path`. Returns null, having written the reason to
// standard error, when the file can't be opened ("file not found: PATH"),
// can't be read, or breaks the format.
Matrix *readFile(const char *path);

// Parses the text of a matrix file; `name` is the file's name in messages.
// Returns null, having written the reason to standard error, when the text
// breaks the format.
Matrix *parseMatrix(const char *name, const char *text, size_t size);

// The same two on up to `workers` threads, where 0 lets the size of the text
// and the CPUs available decide. The result is the same whatever the count.
Matrix *readFileWith(const char *path, unsigned workers);
Matrix *parseMatrixWith(const char *name, const char *text, size_t size, unsigned workers);

// Reads the matrix file at `path` as readFile does, but when it has values
// and the shape of `sum`, adds them to sum's as they are read (each sum the
// one matrix_add gives) and returns `sum`: the second matrix of a sum never
// takes memory of its own. A file of another shape is returned as readFile
// returns it, for the caller to judge. On null, sum's values are undefined.
Matrix *readFileAddingTo(const char *path, Matrix *sum);
Matrix *readFileAddingToWith(const char *path, Matrix *sum, unsigned workers);

// Writes m in the printed form: "%d %d\n" with the counts, then each row as
// its values in "%g " followed by "\n". Returns false, with errno set, when
// the output could not be written.
bool writeMatrix(int fd, const Matrix *m);

// writeMatrix with `formatters` threads formatting while the calling thread
// writes; with 0 the calling thread does both. The bytes are the same.
bool writeMatrixWith(int fd, const Matrix *m, unsigned formatters);

// writeMatrix to standard output.
bool printMatrix(const Matrix *m);
