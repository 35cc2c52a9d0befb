// Eight bytes of text as one number, the first byte lowest, on any byte order.
//
// The reader and the printer handle digits eight at a time in a register, and
// their arithmetic counts the first character as the lowest byte. These read
// and write memory in that order: a plain copy on little-endian CPUs, a byte
// swap as well on big-endian ones.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

inline uint64_t loadLittleEndian64(const void *from) {
    uint64_t value;
    memcpy(&value, from, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    return value;
}

inline void storeLittleEndian64(void *to, uint64_t value) {
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap64(value);
    memcpy(to, &value, sizeof value);
}

inline uint16_t loadLittleEndian16(const void *from) {
    uint16_t value;
    memcpy(&value, from, sizeof value);
    if constexpr (std::endian::native == std::endian::big) value = __builtin_bswap16(value);
    return value;
}
