#include "cpu_count.h"

#include "platform.h"

#include <atomic>

#if PLATFORM_LINUX
#include <sched.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#else
#include <unistd.h>
#endif

namespace {

#if PLATFORM_LINUX

constexpr size_t pathRoom = 4096;

bool exists(const char *path) {
    struct stat info;
    return stat(path, &info) == 0;
}

bool isDirectory(const char *path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Reads the first line of dir/name into line; false when there is none.
bool readFirstLine(const char *dir, const char *name, char *line, size_t room) {
    char path[pathRoom];
    if (snprintf(path, sizeof path, "%s/%s", dir, name) >= int(sizeof path)) return false;
    FILE *file = fopen(path, "re");
    if (!file) return false;
    bool read = fgets(line, int(room), file) != nullptr;
    fclose(file);
    return read;
}

unsigned cpusFor(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return 0;
    return unsigned((quota + period - 1) / period);
}

// The quota of one cgroup directory: "max 100000" or "20000 100000" in v2's
// cpu.max, -1 or the microseconds per period in v1's files. 0 for none.
unsigned quotaOf(const char *dir, bool v2) {
    char line[128];
    if (v2) {
        long long quota = 0, period = 0;
        if (!readFirstLine(dir, "cpu.max", line, sizeof line) || strncmp(line, "max", 3) == 0) return 0;
        return sscanf(line, "%lld %lld", &quota, &period) == 2 ? cpusFor(quota, period) : 0;
    }
    if (!readFirstLine(dir, "cpu.cfs_quota_us", line, sizeof line)) return 0;
    long long quota = strtoll(line, nullptr, 10);
    if (!readFirstLine(dir, "cpu.cfs_period_us", line, sizeof line)) return 0;
    return cpusFor(quota, strtoll(line, nullptr, 10));
}

unsigned tighter(unsigned a, unsigned b) { return a == 0 ? b : b == 0 ? a : a < b ? a : b; }

// The tightest quota from mount/path up to mount. The process's own path may
// not exist below the mount (a container sees its own cgroup at the mount),
// so the walk goes on through missing directories.
unsigned quotaOnTheWayUp(const char *mount, const char *path, bool v2) {
    char dir[pathRoom];
    if (snprintf(dir, sizeof dir, "%s%s", mount, path) >= int(sizeof dir)) return 0;
    const size_t mountLength = strlen(mount);
    unsigned cpus = 0;
    for (;;) {
        size_t length = strlen(dir);
        while (length > mountLength && dir[length - 1] == '/') dir[--length] = '\0';
        if (isDirectory(dir)) cpus = tighter(cpus, quotaOf(dir, v2));
        char *slash = strrchr(dir + mountLength, '/');
        if (length <= mountLength || !slash) return cpus;
        *slash = '\0';
    }
}

// Whether the comma-separated list names the cpu controller.
bool namesCpu(const char *controllers) {
    for (const char *p = controllers; *p;) {
        const char *comma = strchr(p, ',');
        size_t length = comma ? size_t(comma - p) : strlen(p);
        if (length == 3 && strncmp(p, "cpu", 3) == 0) return true;
        if (!comma) return false;
        p = comma + 1;
    }
    return false;
}

#endif

unsigned askSystem() {
#if PLATFORM_LINUX
    unsigned cpus = 1;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) cpus = unsigned(CPU_COUNT(&set));
    // Read even for one CPU, which no quota can lower: the same code runs
    // whatever the machine, and is asked only once.
    unsigned granted = cpusOfQuota("/proc/self/cgroup", "/sys/fs/cgroup");
    return granted > 0 && granted < cpus ? granted : cpus;
#else
    long online = sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? unsigned(online) : 1;
#endif
}

} // namespace

unsigned cpusOfQuota(const char *selfCgroup, const char *root) {
#if PLATFORM_LINUX
    FILE *file = fopen(selfCgroup, "re");
    if (!file) return 0;
    unsigned cpus = 0;
    char line[pathRoom];
    char mount[pathRoom];
    while (fgets(line, sizeof line, file)) {
        // "hierarchy:controllers:path"; v2 is hierarchy 0 with no controllers.
        line[strcspn(line, "\n")] = '\0';
        char *controllers = strchr(line, ':');
        char *path = controllers ? strchr(controllers + 1, ':') : nullptr;
        if (!path) continue;
        *controllers++ = '\0';
        *path++ = '\0';
        if (strcmp(line, "0") == 0 && *controllers == '\0') {
            // v2 alone is mounted at the root; beside v1, at root/unified.
            snprintf(mount, sizeof mount, "%s/cgroup.controllers", root);
            snprintf(mount, sizeof mount, exists(mount) ? "%s" : "%s/unified", root);
            cpus = tighter(cpus, quotaOnTheWayUp(mount, path, true));
        } else if (namesCpu(controllers)) {
            // v1 mounts the cpu controller under the names it shares a hierarchy with.
            snprintf(mount, sizeof mount, "%s/%s", root, controllers);
            if (!isDirectory(mount)) snprintf(mount, sizeof mount, "%s/cpu", root);
            cpus = tighter(cpus, quotaOnTheWayUp(mount, path, false));
        }
    }
    fclose(file);
    return cpus;
#else
    (void)selfCgroup;
    (void)root;
    return 0;
#endif
}

unsigned usableCpus() {
    // Asked once: the process keeps its CPUs for its short life. Two threads
    // that ask at once both find the same answer, so no lock guards it.
    static std::atomic<unsigned> cpus{0};
    unsigned found = cpus.load(std::memory_order_relaxed);
    if (found == 0) cpus.store(found = askSystem(), std::memory_order_relaxed);
    return found;
}
