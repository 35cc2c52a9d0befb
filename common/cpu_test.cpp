// What the CPU is asked for, held to what the system says of it: the
// compiler's own check where it has one, and the flags and caches that Linux
// lists where it has its files; the caches of Linux's files read from
// fixture trees.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "cpu.h"
#include "cpu_masks.h"
#include "emulator.h"
#include "temp_dir.h"

#if defined(__x86_64__) || defined(__i386__)
namespace {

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

TEST(CpuFeatures, AreWhatTheSystemSays) {
    const CpuFeatures asked = cpuFeaturesAskedOfCpu();
#if defined(COMPILER_CPU_CHECK)
    EXPECT_EQ(asked.avx2, bool(__builtin_cpu_supports("avx2")));
    EXPECT_EQ(asked.fma, bool(__builtin_cpu_supports("fma")));
#endif
    // What the programs use: asked once, or glibc's record, which leaves out
    // what GLIBC_TUNABLES's mask takes away.
    const CpuFeatures allowed = lessWhatGlibcMasks(asked);
    EXPECT_EQ(cpuHasAvx2(), allowed.avx2);
    EXPECT_EQ(cpuHasFma(), allowed.fma);
    EXPECT_EQ(cpuHasAvx512f(), allowed.avx512f);
    EXPECT_EQ(cpuHasAvx2(), allowed.avx2) << "asked a second time";
    // An emulator's CPU is its own, not the one /proc/cpuinfo lists.
    if (UNDER_EMULATOR) GTEST_SKIP() << "/proc/cpuinfo lists the host's CPU, not the emulator's";
    const int avx2 = cpuinfoNames("avx2"), fma = cpuinfoNames("fma"), avx512f = cpuinfoNames("avx512f");
    if (avx2 < 0) GTEST_SKIP() << "/proc/cpuinfo has no flags";
    EXPECT_EQ(asked.avx2, avx2 == 1);
    EXPECT_EQ(asked.fma, fma == 1);
    EXPECT_EQ(asked.avx512f, avx512f == 1);
}

// The same under glibc's masks, as on a CPU without AVX-512 and on one
// without AVX2: what the programs use is glibc's record of the features it
// lets them use, not the CPU's bits, whatever CPUID says.
TEST(CpuFeatures, AreWhatTheSystemSaysUnderGlibcsMasks) {
    if (!cpuFeaturesRecorded) GTEST_SKIP() << "the programs ask the CPU itself, which no mask changes";
    const std::string failures = failuresUnderCpuMasks("CpuFeatures.AreWhatTheSystemSays");
    EXPECT_TRUE(failures.empty()) << failures;
}

// What each report allows, whatever this CPU is: AVX-512 takes its CPUID
// bit and the system's saving of its state, as XCR0 says or, where the
// system turns it on at first use, as the system says.
TEST(CpuFeatures, FollowTheCpuBitsAndTheStatesTheSystemSaves) {
    constexpr uint32_t leaf1 = 1u << 12 | 1u << 27 | 1u << 28; // FMA, OSXSAVE, AVX
    constexpr uint32_t leaf7 = 1u << 5 | 1u << 16;              // AVX2, AVX512F
    struct Case {
        const char *what;
        CpuReport report;
        Avx512State system;
        bool avx2, fma, avx512f;
    };
    const Case cases[] = {
        {"every state saved", {leaf1, leaf7, 0xe7}, Avx512State::asXcr0Says, true, true, true},
        {"no opmask or ZMM state", {leaf1, leaf7, 0x07}, Avx512State::asXcr0Says, true, true, false},
        {"ZMM state without the upper sixteen", {leaf1, leaf7, 0x67}, Avx512State::asXcr0Says, true, true, false},
        {"no AVX512F bit", {leaf1, 1u << 5, 0xe7}, Avx512State::asXcr0Says, true, true, false},
        {"no AVX state", {leaf1, leaf7, 0xe3}, Avx512State::asXcr0Says, false, false, false},
        {"no XSAVE in use", {leaf1 & ~(1u << 27), leaf7, 0xe7}, Avx512State::asXcr0Says, false, false, false},
        {"on at first use, system says yes", {leaf1, leaf7, 0x07}, Avx512State::systemSaysYes, true, true, true},
        {"system says no", {leaf1, leaf7, 0xe7}, Avx512State::systemSaysNo, true, true, false},
    };
    for (const Case &test : cases) {
        const CpuFeatures found = cpuFeaturesFrom(test.report, test.system);
        EXPECT_EQ(found.avx2, test.avx2) << test.what;
        EXPECT_EQ(found.fma, test.fma) << test.what;
        EXPECT_EQ(found.avx512f, test.avx512f) << test.what;
    }
}

} // namespace
#endif

#if defined(__x86_64__) || defined(__i386__)
// The caches' sizes that CPUID gives, as Linux lists them for CPU 0.
TEST(CacheSizes, AreWhatTheSystemSays) {
    if (UNDER_EMULATOR) GTEST_SKIP() << "the system lists the host's caches, not the emulator's";
    const CacheSizes listed = cacheSizesInFiles("/sys/devices/system/cpu/cpu0/cache");
    if (listed.l1d == 0 && listed.l2 == 0 && listed.l3 == 0) GTEST_SKIP() << "the system lists no caches here";
    const CacheSizes sizes = cacheSizes();
    EXPECT_EQ(sizes.l1d, listed.l1d);
    EXPECT_EQ(sizes.l2, listed.l2);
    EXPECT_EQ(sizes.l3, listed.l3);
}
#endif

// Linux's files of a CPU's caches, as an ARM server and an x86 laptop list
// them: the instruction cache left out, K and M read, a level beyond 3 left
// out, and the listing ended at the first index missing.
TEST(CacheSizes, AreReadFromLinuxsFiles) {
    struct Case {
        const char *what;
        std::vector<std::vector<std::string>> indexes; // level, type, size of index0, index1, ...
        CacheSizes sizes;
    };
    const Case cases[] = {
        {"Neoverse N1",
         {{"1", "Data", "64K"}, {"1", "Instruction", "64K"}, {"2", "Unified", "1024K"}, {"3", "Unified", "32768K"}},
         {64 << 10, 1 << 20, 32 << 20}},
        {"the instruction cache after the data cache, sizes in M",
         {{"1", "Data", "48K"}, {"1", "Instruction", "32K"}, {"2", "Unified", "2M"}},
         {48 << 10, 2 << 20, 0}},
        {"a level 4 left out", {{"1", "Data", "32K"}, {"4", "Unified", "128M"}}, {32 << 10, 0, 0}},
        {"a gap ends the listing", {{"1", "Data", "32K"}, {}, {"2", "Unified", "1M"}}, {32 << 10, 0, 0}},
        {"no caches listed", {}, {}},
    };
    for (const Case &test : cases) {
        TempDir dir;
        for (size_t i = 0; i < test.indexes.size(); ++i) {
            if (test.indexes[i].empty()) continue;
            const std::string index = "cache/index" + std::to_string(i) + "/";
            dir.write(index + "level", test.indexes[i][0] + "\n");
            dir.write(index + "type", test.indexes[i][1] + "\n");
            dir.write(index + "size", test.indexes[i][2] + "\n");
        }
        const CacheSizes sizes = cacheSizesInFiles(dir.path("cache").c_str());
        EXPECT_EQ(sizes.l1d, test.sizes.l1d) << test.what;
        EXPECT_EQ(sizes.l2, test.sizes.l2) << test.what;
        EXPECT_EQ(sizes.l3, test.sizes.l3) << test.what;
    }
}
