// What the CPU offers, for choosing a kernel at run time.
#pragma once

#include "platform.h"

#if defined(__x86_64__) || defined(__i386__)

// What the CPU runs and the operating system lets a program use: AVX2 and
// fused multiply-adds (FMA3) need the CPU's feature bits and also the
// system's saving of the 256-bit registers on a switch (XCR0's SSE and AVX
// state), or a program's ymm registers would be lost between time slices.
struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
};

// Asks the CPU itself, by CPUID and XGETBV, at each call. A CPUID traps to
// the hypervisor in a virtual machine (microseconds): the checks below ask
// once, and only where a size may use the fast paths.
CpuFeatures cpuFeaturesAskedOfCpu();

#if PLATFORM_LINUX && defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
#define CPU_FEATURES_FROM_GLIBC 1
#else
#define CPU_FEATURES_FROM_GLIBC 0
#endif

#if CPU_FEATURES_FROM_GLIBC
// glibc has already asked, for its own string functions, and keeps the
// answer where a program can read it for nothing.
#define _Bool bool // the header is C; clang's C++ has no _Bool
#include <sys/platform/x86.h>
#undef _Bool
inline bool cpuHasAvx2() { return CPU_FEATURE_ACTIVE(AVX2); }
inline bool cpuHasFma() { return CPU_FEATURE_ACTIVE(FMA); }
#else
// cpuFeaturesAskedOfCpu, asked on the first call and remembered.
CpuFeatures cpuFeatures();
inline bool cpuHasAvx2() { return cpuFeatures().avx2; }
inline bool cpuHasFma() { return cpuFeatures().fma; }
#endif

#endif
