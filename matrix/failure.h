// How matcalc ends when it cannot go on.
#pragma once

// Writes "matcalc: out of memory" to standard error and ends the process with
// status 1. Allocates nothing itself, so it is safe when memory has run out.
[[noreturn]] void dieOutOfMemory();
