// What differs between the systems the tools run on, in one place.
//
// Every call outside POSIX.1-2008 and C11 sits behind a function of this
// header. Each has a form for Linux (system_linux.cpp), where Linux has a
// faster or a better-informed way to the same result, and a POSIX form
// (system_posix.cpp); what macOS alone reports of its CPU comes from
// system_darwin.cpp, and the reading of Linux's files of the caches, which
// the tests read on every system, from cache_files.cpp. A portable build
// (PLATFORM_PORTABLE_ONLY, the `portable` preset) takes the POSIX forms on
// every system, as a build for a BSD does.
// Nothing outside this folder asks which system it runs on.
#pragma once

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__linux__) && !defined(PLATFORM_PORTABLE_ONLY)
#define PLATFORM_LINUX 1
#else
#define PLATFORM_LINUX 0
#endif
#if defined(__APPLE__) && !defined(PLATFORM_PORTABLE_ONLY)
#define PLATFORM_DARWIN 1
#else
#define PLATFORM_DARWIN 0
#endif

// ---- Reading and writing

// The most bytes that one read, pread, write or writev may be asked to move.
// macOS and the BSDs refuse a larger request with EINVAL, where Linux moves
// at most 0x7ffff000 bytes and says so in its count; INT_MAX serves every
// system. A request that can grow with the input is asked in pieces of this.
constexpr size_t largestTransfer = INT_MAX;

// The last byte equal to `byte` in [begin, begin + size), or null: glibc's
// memrchr on Linux, a loop from the end elsewhere.
inline const char *findLastByte(const char *begin, char byte, size_t size) {
#if PLATFORM_LINUX
    return static_cast<const char *>(memrchr(begin, byte, size));
#else
    for (const char *p = begin + size; p > begin;)
        if (*--p == byte) return p;
    return nullptr;
#endif
}

// Whether the file open as `fd` is a regular file that the system keeps in
// memory (tmpfs or ramfs on Linux), so that writing it takes memory as a
// block does. False where the system can't tell.
bool fileKeptInMemory(int fd);

// Whether fileKeptInMemory can tell: where it can't, it says false of every
// file.
constexpr bool filesKeptInMemoryKnown = PLATFORM_LINUX;

// A pipe whose two ends are closed in a child once it runs a program, made so
// at once on Linux (pipe2), so that no thread's child started meanwhile gets
// them; one after the other elsewhere. False, with errno set, on failure.
bool makePipeClosedOnExec(int ends[2]);

// ---- Memory

// The huge pages' size, where blocks are marked for them.
constexpr size_t hugePageBytes = size_t(2) << 20;

// Marks the whole huge pages inside [block, block + bytes) for huge pages
// (madvise's MADV_HUGEPAGE), before their first write so that they come as
// such; nothing where the system has no such advice.
void markForHugePages(void *block, size_t bytes);

// Whether mapSparse can map: on Linux, mappings without a reservation of
// swap (MAP_NORESERVE). Elsewhere calloc's fresh pages serve instead.
#if PLATFORM_LINUX
constexpr bool sparseMapsExist = true;
#else
constexpr bool sparseMapsExist = false;
#endif

// `bytes` zero bytes, mapped so that even a claim beyond the memory of the
// machine costs only address space until its pages are written; null where
// they can't be mapped, and always where sparseMapsExist is false. Given
// back with unmapSparse.
void *mapSparse(size_t bytes);
void unmapSparse(void *block, size_t bytes);

// Gives the pages of the C library's freed blocks back to the system
// (glibc's malloc_trim), which otherwise keeps them for the blocks to come;
// nothing where the C library has no such call.
void trimFreedBlocks();

// The bytes of the C library's heap that are free, kept for the blocks to
// come (glibc's mallinfo2), some of them never written; 0 where the C
// library doesn't say.
uint64_t bytesFreeInHeap();

// Fixes the size from which the C library's malloc maps a block apart at
// glibc's starting 128 KiB (mallopt's M_MMAP_THRESHOLD; once set, glibc no
// longer raises it as mapped blocks are freed). Nothing where the C library
// has no such threshold.
void fixMapThreshold();

// ---- Locks

// Whether lockDirectoryWithin can lock: on Linux, flock's locks.
#if PLATFORM_LINUX
constexpr bool directoryLocksExist = true;
#else
constexpr bool directoryLocksExist = false;
#endif

// Takes the lock of the directory open as `fd` (flock's: held by the open
// file, for the process, not for a thread), trying every 100 microseconds
// until it is had or `milliseconds` have passed: whether it was had. Always
// false where directoryLocksExist is false (flock is not POSIX): the caller
// goes on without it, as it does once the time has passed.
bool lockDirectoryWithin(int fd, long milliseconds);

// Gives back a lock that lockDirectoryWithin took.
void unlockDirectory(int fd);

// ---- CPUs

// The CPUs this process may run on, at least 1: on Linux those of its
// affinity mask (sched_getaffinity: what taskset and cpusets leave it);
// elsewhere the CPUs online.
unsigned cpusOfMask();

// Keeps the calling process to the first CPU of its mask, for a test that
// runs a program on one CPU: false where it can't, and always where
// cpuMasksExist is false.
#if PLATFORM_LINUX
constexpr bool cpuMasksExist = true;
#else
constexpr bool cpuMasksExist = false;
#endif
bool keepToFirstCpu();

// Whether the system has cgroups, Linux's limits on a group of processes,
// whose files give the CPU quota and the memory limit (the programs read
// none where it has not; cgroups.h reads the trees it is given, fixtures too).
constexpr bool cgroupsExist = PLATFORM_LINUX;

// The sizes of the caches a core uses, in bytes: its level-1 data cache,
// its level-2 cache and the level-3 cache it shares; 0 where unknown.
struct CacheSizes {
    size_t l1d = 0;
    size_t l2 = 0;
    size_t l3 = 0;
};

// What the system reports of the caches, asked at each call: on Linux
// glibc's (sysconf), and where it says nothing of a level, the files of
// /sys/devices/system/cpu/cpu0/cache; on macOS sysctl's, those of the
// performance cores (hw.perflevel0.*) where it has two kinds, else hw.*.
// All 0 where the system says nothing.
CacheSizes cacheSizesOfSystem();

// The sizes that a tree of Linux's cache files gives: `cacheDir`
// (/sys/devices/system/cpu/cpu0/cache) holds index0, index1, ..., each with
// its `level`, its `type` (Data, Instruction or Unified) and its `size`
// ("48K", "2048K", "32M"). 0 for a level it doesn't list. Compiled on every
// system, so that its tests read fixture trees everywhere.
CacheSizes cacheSizesInFiles(const char *cacheDir);

// How the system lets a program use AVX-512. Linux saves its state from
// boot, as XCR0 says. macOS turns it on for a thread at its first use, so
// that XCR0 lacks it until then, and reports instead whether it can
// (sysctl's hw.optional.avx512f).
enum class Avx512State { asXcr0Says, systemSaysYes, systemSaysNo };
Avx512State avx512StateOfSystem();

// Whether the C library keeps a record of the CPU's features that a program
// may read for nothing: glibc does on x86-64, having asked already for its
// own string functions. Its "active" is what a program may use: the CPU's
// bit and the system's saving of the state. Where there is none the
// recorded* functions say false, and the CPU is asked instead (cpu.h).
#if PLATFORM_LINUX && defined(__x86_64__) && __has_include(<sys/platform/x86.h>)
#define _Bool bool // the header is C; clang's C++ has no _Bool
#include <sys/platform/x86.h>
#undef _Bool
constexpr bool cpuFeaturesRecorded = true;
inline bool recordedAvx2() { return CPU_FEATURE_ACTIVE(AVX2); }
inline bool recordedFma() { return CPU_FEATURE_ACTIVE(FMA); }
inline bool recordedAvx512f() { return CPU_FEATURE_ACTIVE(AVX512F); }
#else
constexpr bool cpuFeaturesRecorded = false;
inline bool recordedAvx2() { return false; }
inline bool recordedFma() { return false; }
inline bool recordedAvx512f() { return false; }
#endif

// ---- What the tests may read of the system

// Whether the system has Linux's /proc and /sys files (/proc/self/exe,
// /proc/self/statm, ...), which some tests read: a fact of the system, not
// a form of a call, so a portable build on Linux has them too.
#if defined(__linux__)
constexpr bool systemHasProcFiles = true;
#else
constexpr bool systemHasProcFiles = false;
#endif

// The unit of getrusage's ru_maxrss in bytes: macOS counts bytes, Linux and
// the BSDs KiB.
#if defined(__APPLE__)
constexpr long maxResidentUnit = 1;
#else
constexpr long maxResidentUnit = 1024;
#endif
