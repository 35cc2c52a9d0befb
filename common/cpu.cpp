#include "cpu.h"

#if defined(__x86_64__) || defined(__i386__)

#include <cpuid.h>
#include <pthread.h>

#include <atomic>
#include <cstdint>

namespace {

// CPUID leaf 1, ecx; leaf 7, ebx; XCR0.
constexpr uint32_t fmaBit = 1u << 12, osxsaveBit = 1u << 27, avxBit = 1u << 28;
constexpr uint32_t avx2Bit = 1u << 5;
constexpr uint64_t sseAndAvxState = 0x6;

// XCR0, which lists the register states the system saves. Written as bytes
// so that no compiler needs to be told the CPU has XSAVE: it is only run
// once CPUID has said the system uses it.
uint64_t savedStates() {
    uint32_t low, high;
    __asm__ volatile(".byte 0x0f, 0x01, 0xd0" : "=a"(low), "=d"(high) : "c"(0));
    return uint64_t(high) << 32 | low;
}

} // namespace

CpuFeatures cpuFeaturesAskedOfCpu() {
    CpuFeatures found;
    unsigned eax, ebx, ecx, edx;
    if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return found;
    const uint32_t leaf1 = ecx;
    if (!(leaf1 & osxsaveBit) || !(leaf1 & avxBit) || (savedStates() & sseAndAvxState) != sseAndAvxState)
        return found;
    found.fma = (leaf1 & fmaBit) != 0;
    if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) found.avx2 = (ebx & avx2Bit) != 0;
    return found;
}

#if !CPU_FEATURES_FROM_GLIBC
namespace {

// 0 until the CPU has been asked. Then bit 0 is set, to tell an answer of
// no features from none yet, and bits 1 and 2 hold AVX2 and FMA3.
std::atomic<unsigned> known{0};

void ask() {
    const CpuFeatures asked = cpuFeaturesAskedOfCpu();
    known.store(1u | unsigned(asked.avx2) << 1 | unsigned(asked.fma) << 2, std::memory_order_release);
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
    return features;
}
#endif

#endif
