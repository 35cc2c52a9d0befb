/*
 * Swaps the global stderr for a memory stream and back. One set of globals holds the state, so
 * captures can't nest.
 */
#include "capture_stderr.h"

#include <cstdio>
#include <cstdlib>

namespace {
FILE *original = nullptr;
FILE *memory = nullptr;
char *text = nullptr;
size_t length = 0;
} // namespace

void beginCapture() {
    original = stderr;
    memory = open_memstream(&text, &length);
    if (!memory) abort();
    stderr = memory;
}

std::string endCapture() {
    // Closing flushes the stream, which makes text and length final before the copy.
    fclose(memory);
    stderr = original;
    std::string captured(text, length);
    free(text);
    text = nullptr;
    length = 0;
    return captured;
}
