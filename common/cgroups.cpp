/*
 * Turns the list of a process's cgroups into calls on the directories that hold their files.
 * visitCgroupsOf reads the list, splits each line in place and picks the mount point for v2 or for
 * a matching v1 controller. visitOnTheWayUp then goes from the process's own directory up to that
 * mount, so the visitor sees the innermost cgroup first. The other two functions read what such a
 * directory holds: one line of a file, or chosen keys of a statistics text.
 */
#include "cgroups.h"

#include <sys/stat.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "small_file.h"

namespace {

// Room for the list of a process's cgroups, some dozens of short lines.
constexpr size_t listRoom = 8192;

bool exists(const char *path) {
    struct stat info;
    return stat(path, &info) == 0;
}

// stat follows symbolic links, so a v1 mount reached through a controller's link still counts as a
// directory.
bool isDirectory(const char *path) {
    struct stat info;
    return stat(path, &info) == 0 && S_ISDIR(info.st_mode);
}

// Whether the comma-separated list names the controller.
bool namesController(const char *controllers, const char *controller) {
    const size_t wanted = strlen(controller);
    for (const char *p = controllers; *p;) {
        const char *comma = strchr(p, ',');
        size_t length = comma ? size_t(comma - p) : strlen(p);
        // Lengths are compared first, so "cpu" is found in "cpu,cpuacct" but not in "cpuset".
        if (length == wanted && strncmp(p, controller, wanted) == 0) return true;
        if (!comma) return false;
        p = comma + 1;
    }
    return false;
}

// Visits mount/path and every directory above it, up to mount.
void visitOnTheWayUp(const char *mount, const char *path, bool v2, CgroupVisit visit, void *context) {
    char dir[pathRoom];
    // A path that would be cut short is not walked at all, since it could name another directory.
    if (snprintf(dir, sizeof dir, "%s%s", mount, path) >= int(sizeof dir)) return;
    const size_t mountLength = strlen(mount);
    for (;;) {
        size_t length = strlen(dir);
        while (length > mountLength && dir[length - 1] == '/') dir[--length] = '\0';
        if (isDirectory(dir)) visit(dir, v2, context);
        // The search starts past the mount, so no cut goes above it: "/a/b" gives mount/a/b,
        // mount/a, then the mount itself, where no slash is left and the walk ends.
        char *slash = strrchr(dir + mountLength, '/');
        if (length <= mountLength || !slash) return;
        *slash = '\0';
    }
}

} // namespace

bool readCgroupLine(const char *dir, const char *name, char *line, size_t room) {
    if (!readSmallFileIn(dir, name, line, room) || !line[0]) return false;
    line[strcspn(line, "\n")] = '\0';
    return true;
}

void cgroupKeysIn(const char *text, const char *const *keys, uint64_t *values, bool *found, size_t count) {
    for (size_t i = 0; i < count; ++i) found[i] = false;
    for (const char *line = text; *line; line += strcspn(line, "\n") + (line[strcspn(line, "\n")] != '\0'))
        for (size_t i = 0; i < count; ++i) {
            const size_t keyLength = strlen(keys[i]);
            // The space must follow at once, so the key "file" passes over "file_mapped 5". The
            // first line that parses wins.
            if (!found[i] && strncmp(line, keys[i], keyLength) == 0 && line[keyLength] == ' ')
                found[i] = sscanf(line + keyLength, "%" SCNu64, &values[i]) == 1;
        }
}

void visitCgroupsOf(const char *selfCgroup, const char *root, const char *controller, CgroupVisit visit,
                    void *context) {
    char text[listRoom];
    if (!readSmallFile(selfCgroup, text, sizeof text)) return;
    char mount[pathRoom];
    for (char *line = text, *next; *line; line = next) {
        // "hierarchy:controllers:path"; v2 is hierarchy 0 with no controllers.
        next = line + strcspn(line, "\n");
        if (*next) *next++ = '\0';
        char *controllers = strchr(line, ':');
        char *path = controllers ? strchr(controllers + 1, ':') : nullptr;
        if (!path) continue;
        *controllers++ = '\0';
        *path++ = '\0';
        if (strcmp(line, "0") == 0 && *controllers == '\0') {
            // v2 alone is mounted at the root; beside v1, at root/unified.
            snprintf(mount, sizeof mount, "%s/cgroup.controllers", root);
            // exists() looks at mount before snprintf overwrites it, and both formats take root.
            snprintf(mount, sizeof mount, exists(mount) ? "%s" : "%s/unified", root);
            visitOnTheWayUp(mount, path, true, visit, context);
        } else if (namesController(controllers, controller)) {
            // v1 mounts a controller under the names it shares a hierarchy
            // with, and links it under its own name.
            snprintf(mount, sizeof mount, "%s/%s", root, controllers);
            if (!isDirectory(mount)) snprintf(mount, sizeof mount, "%s/%s", root, controller);
            visitOnTheWayUp(mount, path, false, visit, context);
        }
    }
}
