// Which forms of the platform layer this build takes.
//
// Every call outside POSIX.1-2008 and C11 sits behind one of the small headers
// beside this one, each with a POSIX form; where Linux has a faster way to the
// same result, the Linux build takes it. A portable build
// (PLATFORM_PORTABLE_ONLY, the `portable` preset) takes the POSIX forms on
// every system, as a build for macOS or a BSD does.
#pragma once

#include <climits>
#include <cstddef>

#if defined(__linux__) && !defined(PLATFORM_PORTABLE_ONLY)
#define PLATFORM_LINUX 1
#else
#define PLATFORM_LINUX 0
#endif

// The most bytes that one read, pread, write or writev may be asked to move.
// macOS and the BSDs refuse a larger request with EINVAL, where Linux moves
// at most 0x7ffff000 bytes and says so in its count; INT_MAX serves every
// system. A request that can grow with the input is asked in pieces of this.
constexpr size_t largestTransfer = INT_MAX;
