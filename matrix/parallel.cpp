#include "parallel.h"

#include <sched.h>

unsigned usableCpus() {
    // Asked once: the process keeps its affinity for its short life.
    static const unsigned cpus = [] {
        cpu_set_t set;
        if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
        return 1u;
    }();
    return cpus;
}
