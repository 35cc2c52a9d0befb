// The reader's hook for the tests, defined in read.cpp. The programs never
// set it: it is null there, and costs the reader a load and a branch for
// each range of rows.
#pragma once

#include <atomic>
#include <cstdint>

// When set, the reader calls it for each range of rows it has read, with how
// many of them readPlainRow took and how many the general reader read, so
// that a test can hold the fast path to the rows it must take (a rule it
// missed shows there, not only as a slower program).
extern std::atomic<void (*)(uint64_t plainRows, uint64_t generalRows)> rowsReadHook;
