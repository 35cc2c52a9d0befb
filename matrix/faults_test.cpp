// matcalc against a hostile environment: a writer that stops early, a memory
// limit that a valid file exceeds.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "run_program.h"
#include "emulator.h"
#include "sanitizers.h"
#include "temp_dir.h"

namespace {

TEST(MatcalcFaults, AFifoWhoseWriterClosesEarlyIsAShortFile) {
    TempDir dir;
    std::string fifo = dir.path("fifo");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer([&] {
        int fd = open(fifo.c_str(), O_WRONLY);
        const char partial[] = "3 2\n1 2\n3"; // the header promises three rows
        ssize_t ignored = write(fd, partial, sizeof partial - 1);
        (void)ignored;
        close(fd);
    });
    RunResult r = runProgram(MATCALC_PATH, {"transpose", fifo});
    writer.join();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "matcalc: " + fifo + ":3: expected 2 values, found 1\n");
}

TEST(MatcalcFaults, AValidMatrixBeyondTheMemoryLimitIsOutOfMemory) {
    if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "needs a limit on the address space";
    if (UNDER_EMULATOR) GTEST_SKIP() << "the emulator's own address space is under the limit";
    TempDir dir;
    std::string text = "1500 1500\n";
    for (int i = 0; i < 1500; ++i) {
        for (int j = 0; j < 1500; ++j) text += std::to_string((i * j) % 97) + " ";
        text += "\n";
    }
    // 18 MB of doubles per matrix: one fits the limit, no operation's two do,
    // on any number of threads.
    std::string big = dir.write("big.txt", text);
    RunOptions limited;
    limited.addressLimit = 32ul << 20;
    for (const char *operation : {"add", "mult", "transpose"}) {
        RunResult r = runProgram(MATCALC_PATH, {operation, big, big}, limited);
        EXPECT_EQ(r.signal, 0) << operation;
        EXPECT_EQ(r.status, 1) << operation;
        EXPECT_EQ(r.out, "") << operation;
        EXPECT_EQ(r.err, "matcalc: out of memory\n") << operation;
    }
}

// A header may claim two billion rows without columns: they need no line of
// the file, and cost address space, not memory.
TEST(MatcalcFaults, ManyRowsWithoutColumnsCostNoMemory) {
    if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "the sanitizer's shadow of the row pointers is real memory";
    if (UNDER_EMULATOR) GTEST_SKIP() << "the emulator's peak memory is not the program's";
    TempDir dir;
    std::string tall = dir.write("tall.txt", "2000000000 0\n");
    RunResult r = runProgram(MATCALC_PATH, {"transpose", tall});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "0 2000000000\n");
    EXPECT_LT(r.peakKiB, 64 * 1024);
}

} // namespace
