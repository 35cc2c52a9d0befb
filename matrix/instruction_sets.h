// The instruction sets whose code this build compiles beside the portable
// code, one macro each. Every build for x86-64 compiles its AVX2 and AVX-512
// code (each function with its own target attribute, so that the rest of the
// program needs neither); which of them the CPU runs is asked at run time
// (cpu.h).
#pragma once

#if defined(__x86_64__)
#define MATRIX_HAVE_AVX2 1
#define MATRIX_HAVE_AVX512 1
#endif
