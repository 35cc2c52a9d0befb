// What the CPU is asked for, held to what the system says of it: the
// compiler's own check where it has one, and on Linux the flags that Linux
// lists.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "cpu.h"
#include "emulator.h"

#if defined(__x86_64__) || defined(__i386__)
namespace {

#if defined(__linux__)
// Whether the "flags" line of /proc/cpuinfo names `flag`, or -1 without one.
int cpuinfoNames(const std::string &flag) {
    std::ifstream cpuinfo("/proc/cpuinfo");
    for (std::string line; std::getline(cpuinfo, line);) {
        if (line.rfind("flags", 0) != 0) continue;
        std::istringstream words(line.substr(line.find(':') + 1));
        for (std::string word; words >> word;)
            if (word == flag) return 1;
        return 0;
    }
    return -1;
}
#endif

TEST(CpuFeatures, AreWhatTheSystemSays) {
    const CpuFeatures asked = cpuFeaturesAskedOfCpu();
#if defined(COMPILER_CPU_CHECK)
    EXPECT_EQ(asked.avx2, bool(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(asked.fma, bool(__builtin_cpu_supports("fma")));
#endif
    // What the programs use: asked once, or glibc's record.
    EXPECT_EQ(cpuHasAvx2(), asked.avx2);
    EXPECT_EQ(cpuHasFma(), asked.fma);
    EXPECT_EQ(cpuHasAvx2(), asked.avx2) << "asked a second time";
#if defined(__linux__)
    // An emulator's CPU is its own, not the one /proc/cpuinfo lists.
    if (UNDER_EMULATOR) GTEST_SKIP() << "/proc/cpuinfo lists the host's CPU, not the emulator's";
    const int avx2 = cpuinfoNames("avx2"), fma = cpuinfoNames("fma");
    if (avx2 < 0) GTEST_SKIP() << "/proc/cpuinfo has no flags";
    EXPECT_EQ(asked.avx2, avx2 == 1);
    EXPECT_EQ(asked.fma, fma == 1);
#endif
}

} // namespace
#endif
