// How many CPUs this process may use.
#pragma once

#include <cstdint>

// At least 1: the CPUs of the process's mask (cpusOfMask: on Linux what
// taskset and cpusets leave it, elsewhere the CPUs online), and no more than
// its cgroup's CPU quota grants.
unsigned usableCpus();

// The CPUs that the CPU quota of this process's cgroup grants, rounded up,
// or 0 when there is none (or the system has no cgroups): the tightest of
// cgroup v2's cpu.max and v1's cpu.cfs_quota_us / cpu.cfs_period_us, on the
// way from the process's cgroup up to the root. `selfCgroup` is the file that
// names the process's cgroups (/proc/self/cgroup), `root` where the cgroup
// file systems are mounted (/sys/fs/cgroup).
unsigned cpusOfQuota(const char *selfCgroup, const char *root);
