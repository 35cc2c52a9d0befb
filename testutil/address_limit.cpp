/*
 * Takes the process's present virtual size in pages from statm, turns it into bytes and sets that
 * plus the margin as its RLIMIT_AS.
 */
#include "address_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

bool limitAddressSpaceTo(size_t bytesMoreThanNow) {
    long pages = 0;
    FILE *statm = fopen("/proc/self/statm", "r");
    if (!statm) return false;
    bool read = fscanf(statm, "%ld", &pages) == 1;
    fclose(statm);
    if (!read) return false;
    rlim_t cap = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + rlim_t(bytesMoreThanNow);
    // The hard limit drops too, so an unprivileged process can't raise it again.
    rlimit limit{cap, cap};
    return setrlimit(RLIMIT_AS, &limit) == 0;
}
