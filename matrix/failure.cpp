#include "failure.h"

#include <unistd.h>

void dieOutOfMemory() {
    static const char message[] = "matcalc: out of memory\n";
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    _exit(1);
}
