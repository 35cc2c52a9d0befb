// Caps this process's address space a little above what it uses now, for a
// child that must run out of memory. Linux only: the size comes from
// /proc/self/statm.
#pragma once

#include <cstddef>

#include "emulator.h"
#include "sanitizers.h"

// Skips the running test (GoogleTest's) where a limit on the address space
// can't mean anything: under AddressSanitizer or ThreadSanitizer, whose
// shadow memory can't live under one, and under an emulator, whose own
// address space is under it too.
#define SKIP_WHERE_THE_ADDRESS_SPACE_CANT_BE_LIMITED()                                              \
    do {                                                                                            \
        if (UNDER_ADDRESS_SANITIZER || UNDER_THREAD_SANITIZER)                                      \
            GTEST_SKIP() << "the sanitizer's shadow memory can't live under a limit on the address space"; \
        if (UNDER_EMULATOR) GTEST_SKIP() << "the emulator's own address space is under the limit";   \
    } while (0)

// Returns false when the size can't be read or the limit can't be set.
bool limitAddressSpaceTo(size_t bytesMoreThanNow);
