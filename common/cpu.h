// What the CPU offers, for choosing a kernel at run time.
#pragma once

#include "platform.h"

// Whether the CPU runs AVX2, and fused multiply-adds (FMA3). glibc's own record of the CPU is read where it
// has one, which costs nothing; otherwise the compiler's check, whose start-up
// probe of the CPU is slow in a virtual machine.
#if defined(__x86_64__) && PLATFORM_LINUX && __has_include(<sys/platform/x86.h>)
#define _Bool bool // the header is C; clang's C++ has no _Bool
#include <sys/platform/x86.h>
#undef _Bool
inline bool cpuHasAvx2() { return CPU_FEATURE_ACTIVE(AVX2); }
inline bool cpuHasFma() { return CPU_FEATURE_ACTIVE(FMA); }
#elif defined(__x86_64__) || defined(__i386__)
inline bool cpuHasAvx2() { return __builtin_cpu_supports("avx2"); }
inline bool cpuHasFma() { return __builtin_cpu_supports("fma"); }
#endif
