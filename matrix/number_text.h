// Numbers to and from text: the reading of a value token and the "%g" form.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads [begin, end) in the manner of atoi: white space skipped, an optional
// sign, then decimal digits up to the first other character; no digits reads
// as 0. Returns false when the number lies outside the signed 32-bit range.
bool readInt32(const char *begin, const char *end, int32_t *value);

// The most formatG writes (its text may be shorter: it may write scratch bytes
// after the text, within this length).
constexpr size_t maxFormattedLength = 32;

// Writes `value` exactly as printf's "%g" does (no terminating NUL) and
// returns the end of what it wrote.
char *formatG(char *out, double value);
