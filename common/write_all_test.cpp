// Writing all of some pieces: in calls of at most a given number of bytes,
// a piece longer than that in parts, everything in order.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>

#include <string>
#include <vector>

#include "platform/system.h"
#include "temp_dir.h"
#include "test_cgroup.h"
#include "write_all.h"

namespace {

TEST(WriteAll, WritesEveryPieceInOrderInCallsOfItsLargestTransfer) {
    struct Case {
        const char *name;
        std::vector<std::string> pieces;
        size_t most;
    };
    for (const Case &c : std::vector<Case>{
             {"pieces that fit, several a call", {"ab", "cd", "e", "", "fgh"}, 5},
             {"a piece longer than a call, alone and after others", {"0123456789abc", "xy", "0123456789abcdef"}, 4},
             {"a call of one byte", {"abc", "", "de"}, 1},
             {"the platform's largest transfer", {"one", "two"}, largestTransfer},
         }) {
        // Plainly, and planned a call at a time as output kept in memory is.
        for (const bool inMemory : {false, true}) {
            TempDir dir;
            const std::string path = dir.write("out", "");
            FILE *file = fopen(path.c_str(), "w");
            ASSERT_NE(file, nullptr);
            std::vector<iovec> pieces;
            std::string expected;
            for (const std::string &piece : c.pieces) {
                pieces.push_back({const_cast<char *>(piece.data()), piece.size()});
                expected += piece;
            }
            const bool written = inMemory ? writeAllTo({fileno(file), true}, pieces.data(), pieces.size(), c.most)
                                          : writeAll(fileno(file), pieces.data(), pieces.size(), c.most);
            EXPECT_TRUE(written) << c.name;
            fclose(file);
            EXPECT_EQ(readWholeFile(path), expected) << c.name << (inMemory ? ", planned" : "");
        }
    }
}

// Whether output stays in memory is read from the mounts here, not asked of
// the function the program asks.
TEST(OutputTo, SeesAFileOnAMemoryFileSystemAsKeptInMemory) {
    if (!filesKeptInMemoryKnown) GTEST_SKIP() << "the system can't tell a file kept in memory";
    if (!memoryFileSystemAt("/dev/shm")) GTEST_SKIP() << "no memory file system at /dev/shm here";
    const std::string path = "/dev/shm/matcalc-output-test-" + std::to_string(getpid());
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(outputTo(fd).inMemory);
    close(fd);
    remove(path.c_str());
    EXPECT_FALSE(outputTo(-1).inMemory);
}

} // namespace
