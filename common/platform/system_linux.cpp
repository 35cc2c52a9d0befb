// Linux's forms of the platform layer, where it has a faster or a
// better-informed way than POSIX's.
#include "system.h"

#if PLATFORM_LINUX

#include <fcntl.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

bool fileKeptInMemory(int fd) {
    // The file systems' numbers, from linux/magic.h.
    constexpr long tmpfsMagic = 0x01021994, ramfsMagic = long(0x858458f6);
    struct stat info;
    struct statfs system;
    return fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && fstatfs(fd, &system) == 0 &&
           (long(system.f_type) == tmpfsMagic || long(system.f_type) == ramfsMagic);
}

bool makePipeClosedOnExec(int ends[2]) { return pipe2(ends, O_CLOEXEC) == 0; }

void markForHugePages(void *block, size_t bytes) {
    // The block is not itself aligned to a huge page: asking for that
    // alignment would cost up to 2 MiB more address space, which a tight
    // limit can't spare. Linux places large mappings on a huge-page boundary
    // anyway, so little of the block is lost.
    if (!block || bytes < hugePageBytes) return;
    const uintptr_t start = uintptr_t(block), end = start + bytes;
    const uintptr_t first = (start + hugePageBytes - 1) & ~(hugePageBytes - 1), last = end & ~(hugePageBytes - 1);
    if (first < last) madvise(reinterpret_cast<void *>(first), last - first, MADV_HUGEPAGE);
}

void *mapSparse(size_t bytes) {
    void *block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    return block == MAP_FAILED ? nullptr : block;
}

void unmapSparse(void *block, size_t bytes) {
    if (block) munmap(block, bytes);
}

void trimFreedBlocks() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

uint64_t bytesFreeInHeap() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 33))
    return mallinfo2().fordblks;
#else
    return 0;
#endif
}

void fixMapThreshold() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
#endif
}

bool lockDirectoryWithin(int fd, long milliseconds) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long deadline = (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000 + milliseconds;
    const timespec pause{0, 100 * 1000};
    for (;;) {
        if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
        if (errno != EWOULDBLOCK && errno != EINTR) return false;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((long long)now.tv_sec * 1000 + now.tv_nsec / 1000000 >= deadline) return false;
        nanosleep(&pause, nullptr);
    }
}

void unlockDirectory(int fd) { flock(fd, LOCK_UN); }

unsigned cpusOfMask() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
    return 1;
}

bool keepToFirstCpu() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) != 0 || CPU_COUNT(&set) == 0) return false;
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    return sched_setaffinity(0, sizeof set, &set) == 0;
}

CacheSizes cacheSizesOfSystem() {
    CacheSizes sizes;
#if defined(_SC_LEVEL1_DCACHE_SIZE)
    // glibc's report (0 or -1 where it has none).
    const long l1d = sysconf(_SC_LEVEL1_DCACHE_SIZE), l2 = sysconf(_SC_LEVEL2_CACHE_SIZE),
               l3 = sysconf(_SC_LEVEL3_CACHE_SIZE);
    sizes.l1d = l1d > 0 ? size_t(l1d) : 0;
    sizes.l2 = l2 > 0 ? size_t(l2) : 0;
    sizes.l3 = l3 > 0 ? size_t(l3) : 0;
#endif
    // glibc knows x86's caches from the CPU; on ARM it asks the system
    // registers only where the kernel lets it, and the kernel's own files
    // say what the firmware told it.
    if (sizes.l1d == 0 || sizes.l2 == 0 || sizes.l3 == 0) {
        const CacheSizes listed = cacheSizesInFiles("/sys/devices/system/cpu/cpu0/cache");
        if (sizes.l1d == 0) sizes.l1d = listed.l1d;
        if (sizes.l2 == 0) sizes.l2 = listed.l2;
        if (sizes.l3 == 0) sizes.l3 = listed.l3;
    }
    return sizes;
}

Avx512State avx512StateOfSystem() { return Avx512State::asXcr0Says; }

#endif
