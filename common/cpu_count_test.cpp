// The CPUs a cgroup's quota grants: read from fixture trees laid out as the
// Linux lays out cgroup v1 and v2, and from a real cgroup where the test may
// make one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "cpu_count.h"
#include "platform/system.h"
#include "temp_dir.h"
#include "test_cgroup.h"

namespace {

struct QuotaCase {
    const char *name;
    std::string selfCgroup;                                  // the process's /proc/self/cgroup
    std::vector<std::pair<std::string, std::string>> files; // under the fixture's /sys/fs/cgroup
    unsigned cpus;
};

TEST(CpusOfQuota, ReadsTheTightestQuotaOnTheWayUp) {
    if (!cgroupsExist) GTEST_SKIP() << "cgroups are Linux's";
    const std::string v1 = "4:memory:/a\n2:cpu,cpuacct:/jobs/run\n1:name=systemd:/x\n";
    for (const QuotaCase &c : std::vector<QuotaCase>{
             {"v2, a fifth of a CPU", "0::/jobs/run\n", {{"cgroup.controllers", ""}, {"jobs/run/cpu.max", "20000 100000\n"}}, 1},
             {"v2, two and a half CPUs round up", "0::/run\n", {{"cgroup.controllers", ""}, {"run/cpu.max", "250000 100000\n"}}, 3},
             {"v2, no quota", "0::/run\n", {{"cgroup.controllers", ""}, {"run/cpu.max", "max 100000\n"}}, 0},
             {"v2, the parent is tighter",
              "0::/jobs/run\n",
              {{"cgroup.controllers", ""}, {"jobs/cpu.max", "200000 100000\n"}, {"jobs/run/cpu.max", "max 100000\n"}},
              2},
             {"v2 beside v1, under unified", "0::/run\n", {{"unified/run/cpu.max", "400000 100000\n"}}, 4},
             {"v1 under the names of its hierarchy",
              v1,
              {{"cpu,cpuacct/jobs/run/cpu.cfs_quota_us", "50000\n"}, {"cpu,cpuacct/jobs/run/cpu.cfs_period_us", "100000\n"}},
              1},
             {"v1 without a quota",
              v1,
              {{"cpu,cpuacct/jobs/run/cpu.cfs_quota_us", "-1\n"}, {"cpu,cpuacct/jobs/run/cpu.cfs_period_us", "100000\n"}},
              0},
             {"v1, a container that sees its own cgroup at the mount",
              v1,
              {{"cpu,cpuacct/cpu.cfs_quota_us", "300000\n"}, {"cpu,cpuacct/cpu.cfs_period_us", "100000\n"}},
              3},
             {"no cgroup of the cpu controller", "4:memory:/a\n", {}, 0},
         }) {
        TempDir dir;
        std::string self = dir.write("self-cgroup", c.selfCgroup);
        mkdir(dir.path("sys").c_str(), 0700);
        for (const auto &[name, text] : c.files) dir.write("sys/" + name, text);
        EXPECT_EQ(cpusOfQuota(self.c_str(), dir.path("sys").c_str()), c.cpus) << c.name;
    }
    EXPECT_EQ(cpusOfQuota("/nonexistent/cgroup", "/nonexistent"), 0u);
}

// A child moved into a new cgroup with a quota of a fifth of a CPU reads one
// CPU from the system's own files; the programs then run one thread, whose
// waits don't burn the quota.
TEST(CpusOfQuota, ReadsTheQuotaOfARealCgroup) {
    if (!cgroupsExist) GTEST_SKIP() << "cgroups are Linux's";
    TestCgroup cgroup("cpu", "cpu.max", "20000 100000\n", "cpu.cfs_quota_us", "20000\n");
    if (!cgroup.made()) GTEST_SKIP() << cgroup.why;
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        FILE *procs = fopen(cgroup.procs().c_str(), "w");
        if (!procs || fprintf(procs, "%d\n", int(getpid())) < 0 || fclose(procs) != 0) _exit(100);
        _exit(int(cpusOfQuota("/proc/self/cgroup", "/sys/fs/cgroup")));
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
}

} // namespace
