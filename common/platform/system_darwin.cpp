// What macOS alone reports of its CPU (sysctl); the rest of the layer is
// the POSIX form (system_posix.cpp).
#include "system.h"

#if PLATFORM_DARWIN

#include <sys/sysctl.h>

namespace {

// A size that sysctl reports, or 0 where it has none by that name. Some
// are 32-bit numbers, some 64-bit.
size_t sysctlSize(const char *name) {
    unsigned char bytes[8] = {};
    size_t size = sizeof bytes;
    if (sysctlbyname(name, bytes, &size, nullptr, 0) != 0) return 0;
    if (size == sizeof(int32_t)) {
        int32_t value;
        memcpy(&value, bytes, sizeof value);
        return value > 0 ? size_t(value) : 0;
    }
    int64_t value;
    memcpy(&value, bytes, sizeof value);
    return size == sizeof value && value > 0 ? size_t(value) : 0;
}

// The performance cores' size where the CPU has two kinds of core (Apple's
// own: perflevel0 is the fastest), else the one size of every core.
size_t fastCoresSize(const char *perflevel0Name, const char *name) {
    const size_t fast = sysctlSize(perflevel0Name);
    return fast > 0 ? fast : sysctlSize(name);
}

} // namespace

CacheSizes cacheSizesOfSystem() {
    CacheSizes sizes;
    sizes.l1d = fastCoresSize("hw.perflevel0.l1dcachesize", "hw.l1dcachesize");
    sizes.l2 = fastCoresSize("hw.perflevel0.l2cachesize", "hw.l2cachesize");
    sizes.l3 = sysctlSize("hw.l3cachesize");
    return sizes;
}

Avx512State avx512StateOfSystem() {
    int available = 0;
    size_t size = sizeof available;
    if (sysctlbyname("hw.optional.avx512f", &available, &size, nullptr, 0) != 0) return Avx512State::systemSaysNo;
    return available ? Avx512State::systemSaysYes : Avx512State::systemSaysNo;
}

#endif
