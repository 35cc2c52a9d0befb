#include "failure.h"

#include <unistd.h>

#include <atomic>

#include "progress.h"

void dieOutOfMemory() {
    // Several threads may run out at once: the first says so and ends the
    // process, the others wait for that end.
    static std::atomic_flag reported; // clear until the first test_and_set
    if (reported.test_and_set()) {
        for (;;) pause();
    }
    progressErase();
    static const char message[] = "matcalc: out of memory\n";
    ssize_t ignored = write(STDERR_FILENO, message, sizeof message - 1);
    (void)ignored;
    _exit(1);
}
