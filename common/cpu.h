// What the CPU offers, for choosing a kernel and its blocks at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform.h"

// The sizes of the caches a core uses, in bytes: its level-1 data cache,
// its level-2 cache and the level-3 cache it shares; 0 where unknown.
struct CacheSizes {
    size_t l1d = 0;
    size_t l2 = 0;
    size_t l3 = 0;
};

// Asked of the CPU once (CPUID's cache leaves on x86) or of the system, on
// the first call; all 0 where neither says.
CacheSizes cacheSizes();

// Whether cacheSizes has asked yet: for the tests, which hold small runs to
// never asking (a CPUID traps to the hypervisor in a virtual machine).
bool cacheSizesAsked();

#if defined(__x86_64__) || defined(__i386__)

// What the CPU runs and the operating system lets a program use: AVX2 and
// fused multiply-adds (FMA3) need the CPU's feature bits and also the
// system's saving of the 256-bit registers on a switch (XCR0's SSE and AVX
// state), or a program's ymm registers would be lost between time slices;
// AVX-512 (AVX512F) needs as well the saving of the mask registers and of
// the 512-bit ones (XCR0's opmask, ZMM_Hi256 and Hi16_ZMM state).
struct CpuFeatures {
    bool avx2 = false;
    bool fma = false;
    bool avx512f = false;
};

// What the CPU reports: CPUID leaf 1's ecx, leaf 7's ebx, and XCR0 (read
// only where leaf 1 says the system uses XSAVE; else 0).
struct CpuReport {
    uint32_t leaf1Ecx = 0;
    uint32_t leaf7Ebx = 0;
    uint64_t savedStates = 0;
};

// How the system lets a program use AVX-512. Linux saves its state from
// boot, as XCR0 says. macOS turns it on for a thread at its first use, so
// that XCR0 lacks it until then, and reports instead whether it can
// (sysctl's hw.optional.avx512f).
enum class Avx512State { asXcr0Says, systemSaysYes, systemSaysNo };

// The features that a report allows.
CpuFeatures cpuFeaturesFrom(const CpuReport &report, Avx512State system);

// Asks the CPU itself, by CPUID and XGETBV, at each call, and on macOS the
// system. A CPUID traps to the hypervisor in a virtual machine
// (microseconds): the checks below ask once, and only where a size may use
// the fast paths.
CpuFeatures cpuFeaturesAskedOfCpu();

// The sizes that CPUID's cache leaves give, asked at each call: the
// deterministic cache parameters (leaf 4 on Intel, 0x8000001D on AMD and
// Hygon), all 0 where the CPU has none.
CacheSizes cacheSizesAskedOfCpu();

#if PLATFORM_LINUX && defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
#define CPU_FEATURES_FROM_GLIBC 1
#else
#define CPU_FEATURES_FROM_GLIBC 0
#endif

#if CPU_FEATURES_FROM_GLIBC
// glibc has already asked, for its own string functions, and keeps the
// answer where a program can read it for nothing. Its "active" is ours: the
// CPU's bit and the system's saving of the state.
#define _Bool bool // the header is C; clang's C++ has no _Bool
#include <sys/platform/x86.h>
#undef _Bool
inline bool cpuHasAvx2() { return CPU_FEATURE_ACTIVE(AVX2); }
inline bool cpuHasFma() { return CPU_FEATURE_ACTIVE(FMA); }
inline bool cpuHasAvx512f() { return CPU_FEATURE_ACTIVE(AVX512F); }
#else
// cpuFeaturesAskedOfCpu, asked on the first call and remembered.
CpuFeatures cpuFeatures();
inline bool cpuHasAvx2() { return cpuFeatures().avx2; }
inline bool cpuHasFma() { return cpuFeatures().fma; }
inline bool cpuHasAvx512f() { return cpuFeatures().avx512f; }
#endif

#endif
