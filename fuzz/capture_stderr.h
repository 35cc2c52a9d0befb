// Standard error diverted into memory while the code under test runs, so that
// a fuzz target can read the message it wrote. Only the stream `stderr` is
// diverted: libFuzzer's own reports still reach the terminal.
#pragma once

#include <string>

// Points `stderr` at a stream in memory.
void beginCapture();

// Points `stderr` back and returns what was written since beginCapture.
std::string endCapture();
