#include "cpu_count.h"

#include "platform.h"

#if PLATFORM_LINUX
#include <sched.h>
#else
#include <unistd.h>
#endif

namespace {

unsigned askSystem() {
#if PLATFORM_LINUX
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return unsigned(CPU_COUNT(&set));
#else
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    if (online > 0) return unsigned(online);
#endif
    return 1;
}

} // namespace

unsigned usableCpus() {
    // Asked once: the process keeps its CPUs for its short life.
    static const unsigned cpus = askSystem();
    return cpus;
}
