// Reading a matrix text file, what matcalc reads.
//
// A matrix file is a header line with the row and column counts, then one line
// per row with that row's values. Tokens are split at separators (text_rules.h:
// the space); a run of them separates like one, and those at a line's start
// are skipped. Tokens made only of white space at the end of a line are not
// values: the line end after the space that matcalc prints behind each value,
// for one, with or without a carriage return before it. Every other token is
// read like atoi. A file that breaks the format is rejected with one line
// on standard error naming the file and the line.
#pragma once

#include <cstddef>

#include "matrix.h"
#include "row_operations.h"

// Reads the matrix file at `path`. Returns null, having written the reason to
// standard error, when the file can't be opened ("file not found: PATH"),
// can't be read, or breaks the format.
Matrix *readFile(const char *path);

// Parses the text of a matrix file; `name` is the file's name in messages.
// Returns null, having written the reason to standard error, when the text
// breaks the format. Reads on up to `workers` threads, where 0 lets the size
// of the text and the CPUs available decide; the result is the same whatever
// the count.
Matrix *parseMatrix(const char *name, const char *text, size_t size, unsigned workers = 0);

// The sum matrix_add(a, the matrix of the file at `path`) gives, made in a's
// place: the file's values are added to a's as they are read, so the second
// matrix of a sum never takes memory of its own. Returns a; or null, having
// written the reason to standard error, where readFile would; or null
// without a message, as matrix_add gives it, when the file's shape is not
// a's (matrix_fits_elementwise), a's values then as they were. After a
// fault a's values are undefined.
Matrix *readFileAddedTo(const char *path, Matrix *a);

// The same for any element-wise operation, on up to `workers` threads (0
// lets the size decide): reads the file at `path` and, where it fits `into`,
// applies `combine`, which must be given with `into`, to each row of into
// and the file's row, and returns into. Another element-wise operation reads
// its second file by this, given its own RowOperation. With a null `into`
// the file is read into a new matrix, as readFile reads it, and combine is
// not used.
Matrix *readFileInto(const char *path, Matrix *into, RowOperation combine, unsigned workers);
