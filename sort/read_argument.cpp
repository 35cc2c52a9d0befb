#include "read_argument.h"

#include <cstring>

#include "read_int32.h"

bool readArgument(const char *text, int32_t *value) { return readInt32(text, text + strlen(text), value); }
