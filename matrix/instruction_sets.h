// The instruction sets whose code this build compiles beside the portable
// code, one macro each. Every build for x86-64 compiles its AVX2 and AVX-512
// code (each function with its own target attribute, so that the rest of the
// program needs neither); which of them the CPU runs is asked at run time
// (cpu.h). NEON is part of aarch64: every CPU of it runs that code.
// SSE2's code, which the compiler may assume wherever it defines __SSE2__
// (every x86-64 build), goes by that macro of the compiler's own.
#pragma once

#if defined(__x86_64__)
#define MATRIX_HAVE_AVX2 1
#define MATRIX_HAVE_AVX512 1
#endif

#if defined(__aarch64__)
#define MATRIX_HAVE_NEON 1
#endif
