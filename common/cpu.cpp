#include "cpu.h"

#include <pthread.h>

#include <atomic>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <cstring>
#endif

#if defined(__x86_64__) || defined(__i386__)
namespace {

// CPUID leaf 1, ecx; leaf 7, ebx; XCR0.
constexpr uint32_t fmaBit = 1u << 12, osxsaveBit = 1u << 27, avxBit = 1u << 28;
constexpr uint32_t avx2Bit = 1u << 5, avx512fBit = 1u << 16;
constexpr uint64_t sseAndAvxState = 0x6, opmaskAndZmmState = 0xe0;

// XCR0, which lists the register states the system saves. Written as bytes
// so that no compiler needs to be told the CPU has XSAVE: it is only run
// once CPUID has said the system uses it.
uint64_t savedStates() {
    uint32_t low, high;
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
    return uint64_t(high) << 32 | low;
}

} // namespace

CpuFeatures cpuFeaturesFrom(const CpuReport &report, Avx512State system) {
    CpuFeatures found;
    if (!(report.leaf1Ecx & osxsaveBit) || !(report.leaf1Ecx & avxBit) ||
        (report.savedStates & sseAndAvxState) != sseAndAvxState)
        return found;
    found.fma = (report.leaf1Ecx & fmaBit) != 0;
    found.avx2 = (report.leaf7Ebx & avx2Bit) != 0;
    const bool saved = system == Avx512State::asXcr0Says
                           ? (report.savedStates & opmaskAndZmmState) == opmaskAndZmmState
                           : system == Avx512State::systemSaysYes;
    found.avx512f = saved && (report.leaf7Ebx & avx512fBit) != 0;
    return found;
}

CpuFeatures cpuFeaturesAskedOfCpu() {
    CpuReport report;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return {};
    report.leaf1Ecx = ecx;
    if (ecx & osxsaveBit) report.savedStates = savedStates();
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) report.leaf7Ebx = ebx;
    return cpuFeaturesFrom(report, avx512StateOfSystem());
}

CacheSizes cacheSizesAskedOfCpu() {
    CacheSizes sizes;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(0, &eax, &ebx, &ecx, &edx)) return sizes;
    const unsigned maxLeaf = eax;
    char vendor[12];
    memcpy(vendor, &ebx, 4), memcpy(vendor + 4, &edx, 4), memcpy(vendor + 8, &ecx, 4);
    unsigned leaf = 4;
    if (memcmp(vendor, "AuthenticAMD", 12) == 0 || memcmp(vendor, "HygonGenuine", 12) == 0) {
        // AMD gives the same parameters in an extended leaf, where its
        // topology extensions (leaf 0x80000001, ecx bit 22) say so.
        constexpr uint32_t topologyExtensionsBit = 1u << 22;
        leaf = 0x8000001d;
        if (unsigned(__get_cpuid_max(0x80000000, nullptr)) < leaf || !__get_cpuid(0x80000001, &eax, &ebx, &ecx, &edx) ||
            !(ecx & topologyExtensionsBit))
            return sizes;
    } else if (maxLeaf < leaf) {
        return sizes;
    }
    for (unsigned index = 0; index < 16; ++index) {
        __cpuid_count(leaf, index, eax, ebx, ecx, edx);
        const unsigned type = eax & 0x1f, level = (eax >> 5) & 7; // type 1: data, 2: instructions, 3: both
        if (type == 0) break;
        if (type == 2) continue;
        const size_t bytes = size_t((ebx >> 22) + 1) * (((ebx >> 12) & 0x3ff) + 1) * ((ebx & 0xfff) + 1) * (size_t(ecx) + 1);
        if (level == 1) sizes.l1d = bytes;
        if (level == 2) sizes.l2 = bytes;
        if (level == 3) sizes.l3 = bytes;
    }
    return sizes;
}

namespace {

// 0 until the CPU has been asked. Then bit 0 is set, to tell an answer of
// no features from none yet, and bits 1, 2 and 3 hold AVX2, FMA3 and AVX-512.
std::atomic<unsigned> known{0};

void ask() {
    const CpuFeatures asked = cpuFeaturesAskedOfCpu();
    known.store(1u | unsigned(asked.avx2) << 1 | unsigned(asked.fma) << 2 | unsigned(asked.avx512f) << 3,
                std::memory_order_release);
}

} // namespace

CpuFeatures cpuFeatures() {
    // The threads that find it unasked wait for the one that asks.
    unsigned bits = known.load(std::memory_order_acquire);
    if (bits == 0) {
        static pthread_once_t once = PTHREAD_ONCE_INIT;
        pthread_once(&once, ask);
        bits = known.load(std::memory_order_acquire);
    }
    CpuFeatures features;
    features.avx2 = (bits >> 1) & 1;
    features.fma = (bits >> 2) & 1;
    features.avx512f = (bits >> 3) & 1;
    return features;
}

#endif

namespace {

CacheSizes askedSizes;
std::atomic<bool> sizesAsked{false};

void askSizes() {
    sizesAsked.store(true, std::memory_order_relaxed);
#if defined(__x86_64__) || defined(__i386__)
    askedSizes = cacheSizesAskedOfCpu();
#else
    askedSizes = cacheSizesOfSystem();
#endif
}

} // namespace

bool cacheSizesAsked() { return sizesAsked.load(std::memory_order_relaxed); }

CacheSizes cacheSizes() {
    static pthread_once_t once = PTHREAD_ONCE_INIT;
    pthread_once(&once, askSizes);
    return askedSizes;
}
