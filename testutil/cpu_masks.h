// glibc's masks of CPU features (GLIBC_TUNABLES=glibc.cpu.hwcaps=-AVX512F and
// the like), under which glibc reports the CPU without them: how a test runs
// here as it would on a CPU without AVX-512, or without AVX2 and FMA.
#pragma once

#include <string>

#include "cpu.h"

// Whether this process's GLIBC_TUNABLES takes `feature` ("AVX2", "FMA",
// "AVX512F", as glibc names them) away.
bool glibcMasks(const char *feature);

// Runs the test `name` ("Suite.Test") of this test program again, in a child
// under each of the two masks above. Returns what went wrong, or "" where it
// passed under both, or where this process is already such a child.
std::string failuresUnderCpuMasks(const std::string &name);

#if defined(__x86_64__) || defined(__i386__)
// What the programs may use of the features a CPU and its system allow
// (cpuFeaturesAskedOfCpu): where they read glibc's record, less what this
// process's mask takes away from it.
inline CpuFeatures lessWhatGlibcMasks(CpuFeatures features) {
    if (!cpuFeaturesRecorded) return features;
    features.avx2 = features.avx2 && !glibcMasks("AVX2");
    features.fma = features.fma && !glibcMasks("FMA");
    features.avx512f = features.avx512f && !glibcMasks("AVX512F");
    return features;
}
#endif
