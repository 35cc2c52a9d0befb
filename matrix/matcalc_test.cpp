// Runs the built matcalc on small fixture files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "address_limit.h"
#include "run_program.h"
#include "emulator.h"
#include "sanitizers.h"
#include "temp_dir.h"

namespace {

// From the results expected below, A holds the rows 1 2 3 and 4 5 6, and T is its 3 x 2 transpose.
// Changing either fixture changes nearly every expected output in the tables.
const std::string A = EXAMPLES_DIR "/a.txt";
const std::string T = EXAMPLES_DIR "/at.txt";

RunResult matcalc(const std::vector<std::string> &args, const RunOptions &options = {}) {
    return runProgram(MATCALC_PATH, args, options);
}

// One row of a test table, filled by position: the arguments after the program's name, then the
// exit status and the exact bytes of both output streams.
struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
};

// Runs one case and compares status and streams exactly. The joined arguments go with each check,
// since a failure inside a table's loop would otherwise not tell which row it came from.
void expectRun(const Case &c) {
    RunResult r = matcalc(c.args);
    std::string shown;
    for (const std::string &arg : c.args) shown += " " + arg;
    EXPECT_EQ(r.status, c.status) << shown;
    EXPECT_EQ(r.out, c.out) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
}

// The first product cell is 1*1 + 2*2 + 3*3 = 14. Every printed value is followed by a space, the
// last of a row too. Arguments past those an operation needs are ignored, because run only checks
// for too few.
TEST(Matcalc, Operations) {
    for (const Case &c : std::vector<Case>{
             {{"add", A, A}, 0, "2 3\n2 4 6 \n8 10 12 \n", ""},
             {{"mult", A, T}, 0, "2 2\n14 32 \n32 77 \n", ""},
             {{"mult", T, A}, 0, "3 3\n17 22 27 \n22 29 36 \n27 36 45 \n", ""},
             {{"transpose", A}, 0, "3 2\n1 4 \n2 5 \n3 6 \n", ""},
             {{"transpose", A, "ignored", "too"}, 0, "3 2\n1 4 \n2 5 \n3 6 \n", ""},
             {{"add", A, A, "ignored"}, 0, "2 3\n2 4 6 \n8 10 12 \n", ""},
         })
        expectRun(c);
}

// A is 2 x 3, so A x A would need 3 rows in its second factor, and A + T pairs 2 x 3 with 3 x 2.
// The status alone tells the caller; both streams must stay empty.
TEST(Matcalc, ShapesThatDontFitEndSilentlyWithStatusOne) {
    for (const Case &c : std::vector<Case>{
             {{"mult", A, A}, 1, "", ""},
             {{"add", A, T}, 1, "", ""},
         })
        expectRun(c);
}

TEST(Matcalc, UnknownOperation) {
    // No file is opened, so a missing one is never reported.
    for (const Case &c : std::vector<Case>{
             {{"ADD", A, A}, 1, "ADD is not an operation !", ""},
             {{"frobnicate", "/no/such/file"}, 1, "frobnicate is not an operation !", ""},
             {{""}, 1, " is not an operation !", ""},
         })
        expectRun(c);
}

// The argument count is checked before a file is opened, so "mult" with one good file still gives
// the usage text, on standard error.
TEST(Matcalc, MissingArgumentsGiveUsage) {
    const std::string usage = "usage: matcalc add|mult FILE1 FILE2\n"
                              "       matcalc transpose FILE1\n";
    for (const Case &c : std::vector<Case>{
             {{}, 1, "", usage},
             {{"add"}, 1, "", usage},
             {{"mult", A}, 1, "", usage},
             {{"transpose"}, 1, "", usage},
         })
        expectRun(c);
}

// With two missing files both are named, in argument order, since run reads the second even when
// the first has failed.
TEST(Matcalc, FilesThatCantBeOpened) {
    for (const Case &c : std::vector<Case>{
             {{"add", "/no/a", "/no/b"}, 1, "", "file not found: /no/a\nfile not found: /no/b\n"},
             {{"mult", A, "/no/b"}, 1, "", "file not found: /no/b\n"},
             {{"mult", "/no/a", A}, 1, "", "file not found: /no/a\n"},
             {{"transpose", "/no/a"}, 1, "", "file not found: /no/a\n"},
             {{"transpose", ""}, 1, "", "file not found: \n"},
         })
        expectRun(c);
}

// A directory exists, so this must not come out as "file not found"; the message carries the
// system's own error text instead.
TEST(Matcalc, AFileThatCantBeReadGivesTheSystemsReason) {
    TempDir dir;
    expectRun({{"transpose", dir.dir}, 1, "", "matcalc: " + dir.dir + ": Is a directory\n"});
}

TEST(Matcalc, BadFilesAreRejectedWithFileAndLine) {
    TempDir dir;
    struct Bad {
        std::string text;
        std::string message;
    };
    for (const Bad &b : std::vector<Bad>{
             {"", "1: expected 2 values, found 0"},
             {"2 3 4\n", "1: expected 2 values, found 3"},
             {"-2 3\n", "1: negative row count"},
             {"2 3\n1 2 3\n4 5\n", "3: expected 3 values, found 2"},
             {"2 3\n1 2 3\n4 5 6 7\n", "3: expected 3 values, found 4"},
             {"2 3\n1 2 3\n", "3: expected 2 rows, found 1"},
             {"1 3\n1 2 3\n4 5 6\n", "3: data after the last row"},
             {"1 1\n3000000000\n", "2: value out of range"},
             {"2000000000 2000000000\n1 2\n", "2: expected 2000000000 values, found 2"},
         }) {
        std::string bad = dir.write("bad.txt", b.text);
        // The bad file comes second, after a good 2 x 3 matrix, so the cases with a 2 3 header
        // have the shape that is added in place, while the others differ from it.
        RunResult r = matcalc({"add", A, bad});
        EXPECT_EQ(r.status, 1) << b.text;
        EXPECT_EQ(r.out, "") << b.text;
        EXPECT_EQ(r.err, "matcalc: " + bad + ":" + b.message + "\n") << b.text;
    }
}

TEST(Matcalc, BothBadFilesAreReportedInOrder) {
    TempDir dir;
    std::string first = dir.write("first.txt", "1\n");
    expectRun({{"add", first, "/no/b"}, 1, "",
               "matcalc: " + first + ":1: expected 2 values, found 1\nfile not found: /no/b\n"});
}

// The printed form must be a valid input file: the space after each row's last value may not count
// as another value. Transposing twice then gives A again.
TEST(Matcalc, ReadsItsOwnOutputBack) {
    TempDir dir;
    std::string once = dir.path("once.txt");
    RunOptions toFile;
    toFile.stdoutPath = once;
    ASSERT_EQ(matcalc({"transpose", A}, toFile).status, 0);
    expectRun({{"transpose", once}, 0, "2 3\n1 2 3 \n4 5 6 \n", ""});
}

TEST(Matcalc, ReadsStandardInputByItsDeviceName) {
    RunOptions input;
    input.stdinText = "1 2\n7 -8\n";
    RunResult r = matcalc({"transpose", "/dev/stdin"}, input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "2 1\n7 \n-8 \n");
}

// A = [R | R], B = [S ; -S] with values near +-2^31: the exact product is 0,
// and what prints is the residue of the rounding. Added from +0.0 in
// increasing k with separate multiplies and adds it is -512; a fused
// multiply-add gives 344, and 20 of the 23 other orders of the four products
// print something else too.
TEST(Matcalc, ProductIsExactNearTheIntLimits) {
    TempDir dir;
    std::string a = dir.write("a.txt", "1 4\n2147482491 -2147483160 2147482491 -2147483160\n");
    std::string b = dir.write("b.txt", "4 1\n2147480218\n-2147483079\n-2147480218\n2147483079\n");
    // Each product is just under 2^62, where doubles lie 512 apart, and the first two add up to
    // just under 2^63, where they lie 1024 apart. Rounding that sum loses 512; taking the same two
    // products away again is exact and leaves -512.
    expectRun({{"mult", a, b}, 0, "1 1\n-512 \n", ""});
}

TEST(Matcalc, OutputThatCantBeWrittenIsAFailure) {
    // Every write to this device fails for lack of space, which gives a write error without
    // filling a disk.
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full, which Linux and FreeBSD have";
    RunOptions full;
    full.stdoutPath = "/dev/full";
    // A product worth several threads is written as it is computed.
    TempDir dir;
    std::string square = "300 300\n";
    for (int i = 0; i < 300; ++i) {
        for (int j = 0; j < 300; ++j) square += std::to_string((i * 31 + j * 7) % 201 - 100) + " ";
        square += "\n";
    }
    const std::string squarePath = dir.write("square.txt", square);
    // These cover the separate ways to the output: a printed matrix, the message for an unknown
    // operation, which is buffered and so fails only at its flush, and the product's own printing.
    for (const std::vector<std::string> &args : {std::vector<std::string>{"add", A, A},
                                                 {"transpose", A},
                                                 {"nope", A},
                                                 {"mult", squarePath, squarePath}}) {
        RunResult r = matcalc(args, full);
        EXPECT_EQ(r.status, 1) << args[0];
        EXPECT_EQ(r.err, "matcalc: write error: No space left on device\n") << args[0];
    }
}

TEST(Matcalc, MemoryThatCantBeHadIsReported) {
    SKIP_WHERE_THE_ADDRESS_SPACE_CANT_BE_LIMITED();
    // Two tiny files whose product has 10^10 cells.
    TempDir dir;
    std::string tall = dir.write("tall.txt", "100000 0\n");
    // A 100000 x 0 matrix fits a 0 x 100000 one, so files of one line each ask for a product of 80
    // GB, far over the limit of 1 GiB set below.
    std::string wide = dir.write("wide.txt", "0 100000\n");
    RunOptions limited;
    limited.addressLimit = 1ul << 30;
    RunResult r = matcalc({"mult", tall, wide}, limited);
    EXPECT_EQ(r.status, 1);
    // No signal means the program ended by itself after the failed allocation instead of crashing
    // on it.
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "matcalc: out of memory\n");
}

// On a 32-bit system a product of 65536 x 65537 cells has more bytes than
// a size can count: every size is checked, so it is out of memory, not a
// wrapped size and a crash.
TEST(Matcalc, AShapeTooLargeForTheWordSizeIsOutOfMemory) {
    if (sizeof(size_t) > 4) GTEST_SKIP() << "sizes of 64 bits hold it; the test above covers the limit";
    TempDir dir;
    // 65536 * 65537 is 2^32 + 65536, so an unchecked 32-bit count would wrap to 65536 cells and
    // the far too small allocation would succeed.
    std::string tall = dir.write("tall.txt", "65536 0\n");
    std::string wide = dir.write("wide.txt", "0 65537\n");
    RunResult r = matcalc({"mult", tall, wide});
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "matcalc: out of memory\n");
}

} // namespace

namespace {

// Text of a matrix file whose value at (i, j) is (i + j) % 1999 * scale - 999. The scale applies
// to the remainder alone; with 1 the values run from -999 to 999.
std::string rowsOf(uint32_t rows, uint32_t cols, int scale) {
    std::string text = std::to_string(rows) + " " + std::to_string(cols) + "\n";
    for (uint32_t i = 0; i < rows; ++i) {
        for (uint32_t j = 0; j < cols; ++j) text += std::to_string(int(i + j) % 1999 * scale - 999) + " ";
        text += "\n";
    }
    return text;
}

// Large files are read by several threads in ranges of lines: the sum must
// still be every cell's, and a fault deep in the file is still the first one.
TEST(Matcalc, LargeFilesAddAndReportTheirFirstFault) {
    TempDir dir;
    const std::string a = dir.write("a.txt", rowsOf(2500, 400, 1));
    RunOptions toFile;
    toFile.stdoutPath = dir.path("sum.txt");
    RunResult r = matcalc({"add", a, a}, toFile);
    ASSERT_EQ(r.status, 0) << r.err;
    // The file is added to itself, so each cell is twice its value. The sums stay within 1998
    // either way, few enough digits for %g to print them in full.
    EXPECT_EQ(readWholeFile(toFile.stdoutPath), [] {
        std::string text = "2500 400\n";
        for (uint32_t i = 0; i < 2500; ++i) {
            for (uint32_t j = 0; j < 400; ++j) text += std::to_string(2 * (int(i + j) % 1999 - 999)) + " ";
            text += "\n";
        }
        return text;
    }());

    std::string broken = rowsOf(2500, 400, 1);
    size_t line2201 = 0;
    for (int i = 0; i < 2200; ++i) line2201 = broken.find('\n', line2201) + 1;
    broken.insert(line2201, "1 ");
    std::string bad = dir.write("bad.txt", broken);
    expectRun({{"add", a, bad}, 1, "", "matcalc: " + bad + ":2201: expected 400 values, found 401\n"});
}

TEST(Matcalc, LinesLongerThanAnyBufferAreRead) {
    TempDir dir;
    const uint32_t cols = 400000; // a line of some 2 MiB
    std::string text = "1 " + std::to_string(cols) + "\n";
    // Four spaces after each value make the line longer and also check that a run of spaces
    // separates values just as one does.
    for (uint32_t j = 0; j < cols; ++j) text += std::to_string(j % 1000) + "    ";
    std::string wide = dir.write("wide.txt", text + "\n");
    RunOptions toFile;
    toFile.stdoutPath = dir.path("t.txt");
    ASSERT_EQ(matcalc({"transpose", wide}, toFile).status, 0);
    std::string transposed = readWholeFile(toFile.stdoutPath);
    // The 18 characters are the 9 of the header line "400000 1" with its newline and three rows of
    // 3 each.
    EXPECT_EQ(transposed.substr(0, 18), std::to_string(cols) + " 1\n0 \n1 \n2 \n");
    // One line for the header and one for each column of the input, so no value was lost or split
    // where a long line is read in pieces.
    EXPECT_EQ(std::count(transposed.begin(), transposed.end(), '\n'), cols + 1);
}

} // namespace
