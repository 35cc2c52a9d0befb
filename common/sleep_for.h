// A pause of the calling thread, all of it even where a signal cuts the
// sleep short.
#pragma once

#include <time.h>

#include <cerrno>
#include <cstdint>

inline void sleepForNanoseconds(int64_t nanoseconds) {
    timespec left{time_t(nanoseconds / 1000000000), long(nanoseconds % 1000000000)};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}
