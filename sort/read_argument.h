// The reading of a command-line number.
#pragma once

#include <cstdint>

// Reads text in the manner of atoi: white space skipped, an optional sign,
// then decimal digits up to the first other character; no digits reads as 0.
// Returns false when the number lies outside the signed 32-bit range.
bool readArgument(const char *text, int32_t *value);
