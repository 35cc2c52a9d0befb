// Which forms of the platform layer this build takes.
//
// Every call outside POSIX.1-2008 and C11 sits behind one of the small headers
// beside this one, each with a POSIX form; where Linux has a faster way to the
// same result, the Linux build takes it. A portable build
// (PLATFORM_PORTABLE_ONLY, the `portable` preset) takes the POSIX forms on
// every system, as a build for macOS or a BSD does.
#pragma once

#if defined(__linux__) && !defined(PLATFORM_PORTABLE_ONLY)
#define PLATFORM_LINUX 1
#else
#define PLATFORM_LINUX 0
#endif
