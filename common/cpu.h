// What the CPU offers, for choosing a kernel and its blocks at run time.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/system.h"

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

// The features that a report allows.
CpuFeatures cpuFeaturesFrom(const CpuReport &report, Avx512State system);

// Asks the CPU itself, by CPUID and XGETBV, at each call, and the system
// where it turns AVX-512 on at first use (avx512StateOfSystem). A CPUID traps to the hypervisor in a virtual machine
// (microseconds): the checks below ask once, and only where a size may use
// the fast paths.
CpuFeatures cpuFeaturesAskedOfCpu();

// The sizes that CPUID's cache leaves give, asked at each call: the
// deterministic cache parameters (leaf 4 on Intel, 0x8000001D on AMD and
// Hygon), all 0 where the CPU has none.
CacheSizes cacheSizesAskedOfCpu();

// cpuFeaturesAskedOfCpu, asked on the first call and remembered.
CpuFeatures cpuFeatures();

// What the programs use: the C library's record where it keeps one (free to
// read), else the CPU asked once.
inline bool cpuHasAvx2() { return cpuFeaturesRecorded ? recordedAvx2() : cpuFeatures().avx2; }
inline bool cpuHasFma() { return cpuFeaturesRecorded ? recordedFma() : cpuFeatures().fma; }
inline bool cpuHasAvx512f() { return cpuFeaturesRecorded ? recordedAvx512f() : cpuFeatures().avx512f; }

#endif
