// matcalc against a hostile environment: a writer that stops early, files
// whose size says nothing, a small stack, tight memory limits.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <utility>

#include "address_limit.h"
#include "run_program.h"
#include "emulator.h"
#include "platform/system.h"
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
    SKIP_WHERE_THE_ADDRESS_SPACE_CANT_BE_LIMITED();
    TempDir dir;
    std::string text = "1500 1500\n";
    for (int i = 0; i < 1500; ++i) {
        for (int j = 0; j < 1500; ++j) text += std::to_string((i * j) % 97) + " ";
        text += "\n";
    }
    // 18 MB of doubles per matrix: one fits the first limit, a product's or
    // a transpose's two don't, on any number of threads. A sum takes one, as
    // the second file is added to the first as it is read; the second limit
    // holds none.
    std::string big = dir.write("big.txt", text);
    RunOptions limited;
    for (auto [operation, limit] : {std::pair{"mult", 32ul << 20}, {"transpose", 32ul << 20}, {"add", 16ul << 20}}) {
        limited.addressLimit = limit;
        RunResult r = runProgram(MATCALC_PATH, {operation, big, big}, limited);
        EXPECT_EQ(r.signal, 0) << operation;
        EXPECT_EQ(r.status, 1) << operation;
        EXPECT_EQ(r.out, "") << operation;
        EXPECT_EQ(r.err, "matcalc: out of memory\n") << operation;
    }
    limited.addressLimit = 32ul << 20;
    RunResult sum = runProgram(MATCALC_PATH, {"add", big, big}, limited);
    EXPECT_EQ(sum.status, 0);
    EXPECT_EQ(sum.err, "");
    EXPECT_EQ(sum.out, runProgram(MATCALC_PATH, {"add", big, big}).out);

    // A second file whose shape doesn't fit the first's is read for its
    // faults alone: under the limit that holds none of it, the sum ends as
    // every sum of shapes that don't fit, with status 1 and nothing said.
    limited.addressLimit = 16ul << 20;
    RunResult misfit = runProgram(MATCALC_PATH, {"add", dir.write("one.txt", "1 1\n5\n"), big}, limited);
    EXPECT_EQ(misfit.signal, 0);
    EXPECT_EQ(misfit.status, 1);
    EXPECT_EQ(misfit.out, "");
    EXPECT_EQ(misfit.err, "");
}

// A sum's second file is read a row at a time into memory of its own before
// the row is added: a row that memory can't hold twice still gets the file
// checked, so that a broken one gets its message rather than out of memory.
TEST(MatcalcFaults, ASumsSecondFileIsCheckedWithoutMemoryForItsRow) {
    SKIP_WHERE_THE_ADDRESS_SPACE_CANT_BE_LIMITED();
    TempDir dir;
    // 32 MB of doubles in one row of 8 MB of text: the limit holds the
    // matrix with the line's buffer as it grows (to 8 MiB, 15 while it is
    // copied), with room to spare, and not a second row of 32 MB.
    const int cols = 4000000;
    std::string row;
    for (int j = 0; j < cols; ++j) row += "1 ";
    const std::string header = "1 " + std::to_string(cols) + "\n";
    const std::string wide = dir.write("wide.txt", header + row + "\n");
    const std::string broken = dir.write("broken.txt", header + row.substr(0, row.size() - 2) + "\n");
    RunOptions limited;
    limited.addressLimit = 58ul << 20;
    RunResult full = runProgram(MATCALC_PATH, {"add", wide, wide}, limited);
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "matcalc: out of memory\n");
    RunResult faulty = runProgram(MATCALC_PATH, {"add", wide, broken}, limited);
    EXPECT_EQ(faulty.status, 1);
    EXPECT_EQ(faulty.err, "matcalc: " + broken + ":2: expected 4000000 values, found 3999999\n");
}

// Files of /proc say they are empty and yet hold text: they are read to their
// end, by name and as standard input. A helper process's environment, which
// /proc shows as it is, holds a matrix file.
TEST(MatcalcFaults, FilesThatSayTheyAreEmptyAreReadToTheirEnd) {
    if (!systemHasProcFiles) GTEST_SKIP() << "needs Linux's /proc";
    // A line of five tokens, whatever the load.
    RunResult load = runProgram(MATCALC_PATH, {"transpose", "/proc/loadavg"});
    EXPECT_EQ(load.err, "matcalc: /proc/loadavg:1: expected 2 values, found 5\n");

    char entry[] = "1 2\n5 6"; // the environment ends it with a NUL, which atoi stops at
    char *environment[] = {entry, nullptr};
    char *arguments[] = {const_cast<char *>("sleep"), const_cast<char *>("60"), nullptr};
    pid_t helper = fork();
    ASSERT_GE(helper, 0);
    if (helper == 0) {
        execve("/bin/sleep", arguments, environment);
        _exit(127);
    }
    std::string path = "/proc/" + std::to_string(helper) + "/environ";
    // Until the helper runs sleep, its environment is this process's.
    for (int tries = 0; tries < 500 && readWholeFile(path) != std::string(entry) + '\0'; ++tries) usleep(10000);
    RunResult byName = runProgram(MATCALC_PATH, {"transpose", path});
    RunOptions redirected;
    redirected.stdinPath = path;
    RunResult asInput = runProgram(MATCALC_PATH, {"transpose", "/dev/stdin"}, redirected);
    kill(helper, SIGKILL);
    waitpid(helper, nullptr, 0);
    EXPECT_EQ(byName.err, "");
    EXPECT_EQ(byName.out, "2 1\n5 \n6 \n");
    EXPECT_EQ(asInput.err, "");
    EXPECT_EQ(asInput.out, "2 1\n5 \n6 \n");
}

// The programs keep their buffers off the stack: the examples run with a
// stack of 64 KiB.
TEST(MatcalcFaults, TheExamplesRunOnASmallStack) {
    if (UNDER_ADDRESS_SANITIZER) GTEST_SKIP() << "the sanitizer's own frames need a larger stack";
    if (UNDER_EMULATOR) GTEST_SKIP() << "the emulator itself runs on the limited stack";
    RunOptions small;
    small.stackLimit = 64ul << 10;
    const std::string a = EXAMPLES_DIR "/a.txt", at = EXAMPLES_DIR "/at.txt";
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    for (const Case &c : std::vector<Case>{{{"add", a, a}, "2 3\n2 4 6 \n8 10 12 \n"},
                                           {{"mult", a, at}, "2 2\n14 32 \n32 77 \n"},
                                           {{"transpose", a}, "3 2\n1 4 \n2 5 \n3 6 \n"}}) {
        RunResult r = runProgram(MATCALC_PATH, c.args, small);
        EXPECT_EQ(r.signal, 0) << c.args[0];
        EXPECT_EQ(r.status, 0) << c.args[0] << ": " << r.err;
        EXPECT_EQ(r.out, c.out) << c.args[0];
    }
}

std::string squareMatrixText(int n) {
    std::string text = std::to_string(n) + " " + std::to_string(n) + "\n";
    for (int i = 0; i < n; ++i) {
        for (int j = 0; j < n; ++j) text += std::to_string((i * 31 + j * 17) % 199 - 99) + " ";
        text += "\n";
    }
    return text;
}

// A product that fits a tight address space on one thread fits it on every
// CPU: workers take small stacks, and where memory for a worker (its stack,
// a formatter's buffers, shared panels) can't be had, the program goes on
// with fewer. The limit is found on one CPU, a MiB at a time, and given a
// little room: a second range of the reader takes a buffer of its own.
TEST(MatcalcFaults, AProductThatFitsOneThreadFitsOnEveryCpu) {
    SKIP_WHERE_THE_ADDRESS_SPACE_CANT_BE_LIMITED();
    if (!cpuMasksExist) GTEST_SKIP() << "runs the program on one CPU through Linux's affinity mask";
    TempDir dir;
    std::string m = dir.write("m.txt", squareMatrixText(600)); // 2.9 MB of doubles per matrix
    RunResult free = runProgram(MATCALC_PATH, {"mult", m, m});
    ASSERT_EQ(free.status, 0);
    RunOptions alone;
    alone.oneCpu = true;
    for (alone.addressLimit = 8ul << 20; alone.addressLimit < (256ul << 20); alone.addressLimit += 1ul << 20)
        if (runProgram(MATCALC_PATH, {"mult", m, m}, alone).status == 0) break;
    RunOptions limited;
    limited.addressLimit = alone.addressLimit + (3ul << 20);
    RunResult r = runProgram(MATCALC_PATH, {"mult", m, m}, limited);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out == free.out);
}

// A header that claims more than memory holds, over a body too short for the
// claim, is the format error that the body shows, not "out of memory".
TEST(MatcalcFaults, AFileShortOfItsClaimIsAFormatErrorUnderAMemoryLimit) {
    SKIP_WHERE_THE_ADDRESS_SPACE_CANT_BE_LIMITED();
    TempDir dir;
    // 10^7 values claimed (80 MB), 20 MB of blank lines: long enough for the
    // claim by its size alone.
    std::string blank = dir.write("blank.txt", "10000 1000\n" + std::string(20000000, '\n'));
    RunOptions limited;
    limited.addressLimit = 64ul << 20;
    RunResult r = runProgram(MATCALC_PATH, {"transpose", blank}, limited);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "matcalc: " + blank + ":2: expected 1000 values, found 0\n");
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
    constexpr long boundKiB = 64 * 1024;
    if (r.parentKiB >= boundKiB) GTEST_SKIP() << "this process holds " << r.parentKiB << " KiB, which the child's peak counts";
    EXPECT_LT(r.peakKiB, boundKiB);
}

} // namespace
