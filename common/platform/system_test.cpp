// The platform layer's calls that no caller's test reaches by its own path:
// the directory lock's deadline, and the last byte found from the end.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "platform/system.h"
#include "temp_dir.h"

// A directory's lock is held by the open file that took it: a second
// opening waits for it until its deadline, and has it once it is given back.
TEST(DirectoryLock, IsHadWhenFreeAndGivenUpOnAtItsDeadline) {
    TempDir dir;
    const int first = open(dir.dir.c_str(), O_RDONLY | O_CLOEXEC), second = open(dir.dir.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(first, 0);
    ASSERT_GE(second, 0);
    if (!directoryLocksExist) {
        EXPECT_FALSE(lockDirectoryWithin(first, 0));
    } else {
        EXPECT_TRUE(lockDirectoryWithin(first, 0));
        EXPECT_FALSE(lockDirectoryWithin(second, 20)) << "held by the first opening";
        unlockDirectory(first);
        EXPECT_TRUE(lockDirectoryWithin(second, 0));
        unlockDirectory(second);
    }
    // Longer than a test may take: only a failure at once ends it in time.
    EXPECT_FALSE(lockDirectoryWithin(-1, 1000 * 1000)) << "a bad descriptor fails at once";
    close(first);
    close(second);
}

TEST(FindLastByte, FindsTheLastOrNone) {
    const char text[] = "a\nbc\nd";
    EXPECT_EQ(findLastByte(text, '\n', 6), text + 4);
    EXPECT_EQ(findLastByte(text, '\n', 4), text + 1) << "the range ends before the second";
    EXPECT_EQ(findLastByte(text, 'a', 6), text);
    EXPECT_EQ(findLastByte(text, 'z', 6), nullptr);
    EXPECT_EQ(findLastByte(text, 'a', 0), nullptr);
}
