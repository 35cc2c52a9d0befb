/*
 * Makes cgroup directories under /sys/fs/cgroup, writes one limit into each and removes them
 * again. Both constructors pick the v2 or v1 file and value, then hand them to set(), which undoes
 * the directory if the write fails. A failure is reported through `why`, not thrown, so callers
 * check made() before using `dir`.
 */
#include "test_cgroup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

namespace {

bool writeFile(const std::string &path, const std::string &text) {
    FILE *file = fopen(path.c_str(), "w");
    if (!file) return false;
    bool written = fputs(text.c_str(), file) >= 0;
    // fputs may only fill the buffer, so a value the kernel rejects can first show up at fclose.
    // Calling fclose first also closes the file when fputs failed.
    return fclose(file) == 0 && written;
}

bool exists(const std::string &path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

// Whether the whitespace-separated list in the file names the word.
bool listNames(const std::string &path, const std::string &word) {
    std::ifstream file(path);
    // Whole words are compared, so "cpu" doesn't match "cpuset". A file that can't be opened gives
    // false.
    for (std::string name; file >> name;)
        if (name == word) return true;
    return false;
}

} // namespace

TestCgroup::TestCgroup(const std::string &controller, const std::string &v2File, const std::string &v2Value,
                       const std::string &v1File, const std::string &v1Value) {
    static int made = 0; // several per test process
    const std::string name = "/matcalc-test-" + std::to_string(getpid()) + "-" + std::to_string(++made);
    const std::string v2Root = "/sys/fs/cgroup", v1Root = "/sys/fs/cgroup/" + controller;
    std::string file, value;
    if (listNames(v2Root + "/cgroup.controllers", controller) && mkdir((v2Root + name).c_str(), 0755) == 0) {
        dir = v2Root + name, v2 = true, file = v2File, value = v2Value;
    } else if (exists(v1Root) && mkdir((v1Root + name).c_str(), 0755) == 0) {
        dir = v1Root + name, file = v1File, value = v1Value;
    } else {
        why = "no cgroup of the " + controller + " controller can be made here (" + strerror(errno) +
              "; needs root and a writable cgroup file system)";
        return;
    }
    set(file, value);
}

TestCgroup::TestCgroup(const TestCgroup &parent, const std::string &controller, const std::string &v2File,
                       const std::string &v2Value, const std::string &v1File, const std::string &v1Value) {
    static int made = 0;
    const std::string name = parent.dir + "/child-" + std::to_string(++made);
    // The order matters: in v2 a child gets the controller's files only once the parent's
    // subtree_control enables it.
    if (!parent.made() || (parent.v2 && !writeFile(parent.dir + "/cgroup.subtree_control", "+" + controller + "\n")) ||
        mkdir(name.c_str(), 0755) != 0) {
        why = "no cgroup can be made below " + parent.dir;
        return;
    }
    dir = name, v2 = parent.v2;
    set(v2 ? v2File : v1File, v2 ? v2Value : v1Value);
}

void TestCgroup::set(const std::string &file, const std::string &value) {
    if (!writeFile(dir + "/" + file, value)) {
        why = "the cgroup's " + file + " can't be set here";
        // Clearing `dir` after this keeps the destructor from removing the directory a second
        // time.
        rmdir(dir.c_str());
        dir.clear();
    }
}

// Retries only on EBUSY, 100 waits of 10 ms, so about a second at most.
TestCgroup::~TestCgroup() {
    // Its processes have ended; Linux may take a moment to let it go.
    for (int tries = 0; !dir.empty() && rmdir(dir.c_str()) != 0 && errno == EBUSY && tries < 100; ++tries)
        usleep(10000);
}

long long TestCgroup::number(const std::string &file) const {
    std::ifstream in(dir + "/" + file);
    long long value = -1;
    in >> value;
    return value;
}

bool memoryFileSystemAt(const std::string &point) {
    std::ifstream mounts("/proc/self/mounts");
    bool inMemory = false;
    // Later mounts cover earlier ones at the same point, so the last matching line decides.
    for (std::string device, at, type, rest; mounts >> device >> at >> type && std::getline(mounts, rest);)
        if (at == point) inMemory = type == "tmpfs" || type == "ramfs";
    return inMemory;
}
