// Finding a byte from the end of a range.
#pragma once

#include <cstddef>
#include <cstring>

#include "platform.h"

// The last byte equal to `byte` in [begin, begin + size), or null.
inline const char *findLastByte(const char *begin, char byte, size_t size) {
#if PLATFORM_LINUX
    return static_cast<const char *>(memrchr(begin, byte, size));
#else
    for (const char *p = begin + size; p > begin;)
        if (*--p == byte) return p;
    return nullptr;
#endif
}
