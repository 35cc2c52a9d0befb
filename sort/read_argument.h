// The reading of command-line numbers.
#pragma once

#include <cstdint>

// Reads text in the manner of atoi: white space skipped, an optional sign,
// then decimal digits up to the first other character; no digits reads as 0.
// Returns false when the number lies outside the signed 32-bit range.
bool readArgument(const char *text, int32_t *value);

// Reads texts[0..count) into values[0..count) as readArgument does, in up to
// `workers` parts (at least 1) on as many threads, and returns the index of
// the first text that is out of range, or count when none is. Past that
// first one, values are left unspecified.
int32_t readArgumentsWith(const char *const *texts, int32_t count, int32_t *values, unsigned workers);

// The same on as many threads as so many texts are worth.
int32_t readArguments(const char *const *texts, int32_t count, int32_t *values);
