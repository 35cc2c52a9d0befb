// A cgroup made for a test with one limit set, removed with the object, for
// the tests that run a program under a container's limits (Linux, as root).
#pragma once

#include <string>

struct TestCgroup {
    // Makes a cgroup for `controller` and writes `value` to its file `file`:
    // in cgroup v2, where its root is mounted with the controller available,
    // `v2File` and `v2Value`; otherwise in the hierarchy of cgroup v1 that
    // holds the controller, `v1File` and `v1Value`. When that can't be done,
    // `why` says what failed and nothing is left behind.
    TestCgroup(const std::string &controller, const std::string &v2File, const std::string &v2Value,
               const std::string &v1File, const std::string &v1Value);
    // The same below `parent` (made, and of the same controller), which must
    // outlive it: in cgroup v2 the parent's children are given the
    // controller first.
    TestCgroup(const TestCgroup &parent, const std::string &controller, const std::string &v2File,
               const std::string &v2Value, const std::string &v1File, const std::string &v1Value);
    ~TestCgroup();
    TestCgroup(const TestCgroup &) = delete;
    TestCgroup &operator=(const TestCgroup &) = delete;

    bool made() const { return why.empty(); }
    // The file a process writes its pid into to join the cgroup
    // (RunOptions::cgroupProcs).
    std::string procs() const { return dir + "/cgroup.procs"; }
    // The number of the first line of one of its files, or -1.
    long long number(const std::string &file) const;

    std::string dir;
    bool v2 = false;
    std::string why;

  private:
    void set(const std::string &file, const std::string &value);
};

// Whether the file system mounted at `point` keeps its files in memory
// (tmpfs or ramfs), as /proc/self/mounts says: false where nothing is
// mounted there, or there is no such list.
bool memoryFileSystemAt(const std::string &point);
