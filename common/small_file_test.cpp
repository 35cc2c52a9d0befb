// Small files read whole, cut short where the buffer is smaller.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "small_file.h"
#include "temp_dir.h"

// Each test compares the buffer as a C string, so the text and the place of its zero byte are
// checked together, for a file named by its path or by directory and name.
TEST(SmallFile, IsReadWholeOrCutShortAndEndedWithAZeroByte) {
    TempDir dir;
    const std::string path = dir.write("f", "max 100000\nsecond line\n");
    char room[64];
    ASSERT_TRUE(readSmallFile(path.c_str(), room, sizeof room));
    EXPECT_STREQ(room, "max 100000\nsecond line\n");
    // Room for four characters, "max ", and the zero byte; a cut still counts as success.
    char four[5];
    ASSERT_TRUE(readSmallFileIn(dir.dir.c_str(), "f", four, sizeof four));
    EXPECT_STREQ(four, "max ");
    const std::string empty = dir.write("e", "");
    ASSERT_TRUE(readSmallFile(empty.c_str(), room, sizeof room));
    EXPECT_STREQ(room, "");
}

TEST(SmallFile, ThatCantBeReadLeavesTheBufferEmpty) {
    TempDir dir;
    char room[16] = "stale";
    EXPECT_FALSE(readSmallFileIn(dir.dir.c_str(), "missing", room, sizeof room));
    EXPECT_STREQ(room, "");
    // Filled again, since an already empty buffer would pass the next check even if the read left
    // it alone.
    strcpy(room, "stale");
    EXPECT_FALSE(readSmallFile(dir.dir.c_str(), room, sizeof room)) << "a directory";
    EXPECT_STREQ(room, "");
    // Far past the 255 bytes that common file systems allow in a name.
    const std::string longName(5000, 'n');
    EXPECT_FALSE(readSmallFileIn(dir.dir.c_str(), longName.c_str(), room, sizeof room));
}
