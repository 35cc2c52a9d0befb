// Caps this process's address space a little above what it uses now, for a
// child that must run out of memory. Linux only: the size comes from
// /proc/self/statm.
#pragma once

#include <cstddef>

// Returns false when the size can't be read or the limit can't be set.
bool limitAddressSpaceTo(size_t bytesMoreThanNow);
