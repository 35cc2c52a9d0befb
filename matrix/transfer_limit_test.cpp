// Reads that cross the largest transfer that macOS allows (a read, pread or
// write of more than INT_MAX bytes fails there with EINVAL), imposed on Linux
// by the preloaded injector: a header line longer than that, from a regular
// file, read with pread as every line of a regular file is; and a pipe that
// brings more than that, read to its end. The long line is a hole of a sparse
// file, which reads as zero bytes and costs no disk: "1 1" followed by it is
// the header of a 1 x 1 matrix. Each run needs memory for its longest line
// or, through the pipe, for the whole text: some seconds of the operating
// system clearing pages.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "emulator.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

#if defined(INJECT_LIBRARY)

// Writes `start`, a hole of `hole` bytes and `end`; false where the file
// system keeps no holes (the file would take its whole size of disk).
bool writeSparse(const std::string &path, const std::string &start, uint64_t hole, const std::string &end) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return false;
    bool written = write(fd, start.data(), start.size()) == ssize_t(start.size()) &&
                   lseek(fd, off_t(hole), SEEK_CUR) >= 0 && write(fd, end.data(), end.size()) == ssize_t(end.size());
    struct stat info;
    bool sparse = fstat(fd, &info) == 0 && uint64_t(info.st_blocks) * 512 < hole;
    return close(fd) == 0 && written && sparse;
}

TEST(TransferLimit, LinesAndPipesPastMacosLargestTransferReadAsOnLinux) {
    if (UNDER_EMULATOR) GTEST_SKIP() << "gigabytes of text take minutes under an emulator";
    if (sizeof(size_t) < 8) GTEST_SKIP() << "a line of gigabytes can't be held on a 32-bit system";
    const uint64_t pastTheLimit = 2200000000; // INT_MAX is 2 147 483 647
    TempDir dir;
    const std::string header = dir.path("header.txt");
    if (!writeSparse(header, "1 1", pastTheLimit, "\n5\n")) GTEST_SKIP() << "the file system here keeps no holes";
    const std::string pipe = "{ printf '1 1\\n5'; head -c " + std::to_string(pastTheLimit) +
                             " /dev/zero; printf '\\n'; } | LD_PRELOAD=\"$1\" INJECT_LIMITS=macos \"$2\" transpose /dev/stdin";
    struct Run {
        const char *name;
        std::string program;
        std::vector<std::string> args;
    };
    const std::vector<Run> runs = {
        {"a header line of 2.2 GB, read with pread", MATCALC_PATH, {"transpose", header}},
        {"2.2 GB through a pipe, read to its end", "/bin/sh", {"-c", pipe, "sh", INJECT_LIBRARY, MATCALC_PATH}},
    };
    for (const Run &run : runs) {
        RunOptions options;
        options.environment = {{"LD_PRELOAD", INJECT_LIBRARY}, {"INJECT_LIMITS", "macos"}};
        const RunResult r = runProgram(run.program, run.args, options);
        EXPECT_EQ(r.status, 0) << run.name << ": " << r.err;
        EXPECT_EQ(r.out, "1 1\n5 \n") << run.name;
        EXPECT_EQ(r.err, "") << run.name;
    }
}

#else

TEST(TransferLimit, LinesAndPipesPastMacosLargestTransferReadAsOnLinux) {
    GTEST_SKIP() << "the injector that imposes macOS's limit is preloaded into programs that load glibc (not under "
                    "a sanitizer, or in a static build)";
}

#endif

} // namespace
