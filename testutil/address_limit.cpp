/*
 * Turns the page count that opens statm into bytes, adds the allowance, and lowers soft and hard
 * limits together, so an unprivileged process can't raise them again.
 */
#include "address_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include "small_file.h"

bool limitAddressSpaceTo(size_t bytesMoreThanNow) {
    char statm[256];
    long pages = 0;
    if (!readSmallFile("/proc/self/statm", statm, sizeof statm) || sscanf(statm, "%ld", &pages) != 1) return false;
    rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(bytesMoreThanNow);
    rlimit limit{cap, cap};
    return setrlimit(RLIMIT_AS, &limit) == 0;
}
