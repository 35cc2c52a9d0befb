// The files of the process's cgroups, where Linux keeps its limits: the CPU
// quota (cpu_count.cpp) and the memory limit (memory_budget.cpp). They are
// read at the paths they are given, so that a fixture tree serves as well;
// elsewhere there are no such files, and nothing is visited.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

// Reads the first line of dir/name into line; false when there is none.
bool readCgroupLine(const char *dir, const char *name, char *line, size_t room);

// Room for memory.stat, some dozens of short lines.
constexpr size_t cgroupStatRoom = 8192;

// The values of the lines "key value" of `text` (memory.stat's form) for
// keys[0 .. count): found[i] false where there is none for keys[i].
void cgroupKeysIn(const char *text, const char *const *keys, uint64_t *values, bool *found, size_t count);

// Calls visit(dir, v2, context) for each directory of the process's cgroups
// that holds `controller`'s files: its own cgroup and every one above it, up
// to where the hierarchy is mounted; in cgroup v2 (v2 true) the directories of
// the unified hierarchy, in v1 those of the hierarchy that holds the
// controller. The process's own directory may not exist below the mount (a
// container sees its own cgroup at the mount): the walk goes on through
// missing directories and visits only the ones there. `selfCgroup` is the
// file that names the process's cgroups (/proc/self/cgroup), `root` where the
// cgroup file systems are mounted (/sys/fs/cgroup).
using CgroupVisit = void (*)(const char *dir, bool v2, void *context);
void visitCgroupsOf(const char *selfCgroup, const char *root, const char *controller, CgroupVisit visit,
                    void *context);

template <class Visit> void visitCgroups(const char *selfCgroup, const char *root, const char *controller, Visit &visit) {
    visitCgroupsOf(
        selfCgroup, root, controller,
        [](const char *dir, bool v2, void *context) { (*static_cast<Visit *>(context))(dir, v2); }, &visit);
}
