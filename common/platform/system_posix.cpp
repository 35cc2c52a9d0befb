// The POSIX forms of the platform layer, taken wherever Linux's are not:
// on macOS and the BSDs, and in a portable build on every system.
#include "system.h"

#if !PLATFORM_LINUX

#include <fcntl.h>
#include <unistd.h>

bool fileKeptInMemory(int) { return false; }

bool makePipeClosedOnExec(int ends[2]) {
    if (pipe(ends) != 0) return false;
    if (fcntl(ends[0], F_SETFD, FD_CLOEXEC) == 0 && fcntl(ends[1], F_SETFD, FD_CLOEXEC) == 0) return true;
    close(ends[0]);
    close(ends[1]);
    return false;
}

void markForHugePages(void *, size_t) {}

void *mapSparse(size_t) { return nullptr; }

void unmapSparse(void *, size_t) {}

void trimFreedBlocks() {}

uint64_t bytesFreeInHeap() { return 0; }

void fixMapThreshold() {}

bool lockDirectoryWithin(int, long) { return false; }

void unlockDirectory(int) {}

unsigned cpusOfMask() {
    const long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? unsigned(online) : 1;
}

bool keepToFirstCpu() { return false; }

#if !PLATFORM_DARWIN
CacheSizes cacheSizesOfSystem() { return {}; }

Avx512State avx512StateOfSystem() { return Avx512State::asXcr0Says; }
#endif

#endif
