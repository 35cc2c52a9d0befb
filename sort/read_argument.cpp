#include "read_argument.h"

bool readArgument(const char *text, int32_t *value) {
    const char *p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Leading zeros never overflow; anything past the range stops growing.
    const uint64_t limit = uint64_t(INT32_MAX) + 1;
    uint64_t magnitude = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        magnitude = magnitude * 10 + uint64_t(*p - '0');
        if (magnitude > limit) return false;
    }
    if (!negative && magnitude == limit) return false;
    *value = negative ? int32_t(-int64_t(magnitude)) : int32_t(magnitude);
    return true;
}
