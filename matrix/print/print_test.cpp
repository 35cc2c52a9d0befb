#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "address_limit.h"
#include "emulator.h"
#include "platform/system.h"
#include "print/print.h"
#include "sanitizers.h"
#include "temp_dir.h"
#include "test_matrices.h"
#include "workers_seen.h"

namespace {

// What writeMatrix sends to a file, read back whole.
std::string printed(const Matrix *m, int formatters = -1) {
    FILE *file = tmpfile();
    EXPECT_TRUE(formatters < 0 ? writeMatrix(fileno(file), m) : writeMatrixWith(fileno(file), m, unsigned(formatters)));
    std::string text;
    rewind(file);
    for (int c; (c = fgetc(file)) != EOF;) text += char(c);
    fclose(file);
    return text;
}

TEST(PrintMatrix, WritesHeaderThenRowsEachValueFollowedByASpace) {
    EXPECT_EQ(printed(make(2, 3, {1, 2, 3, 4, 5, 6})), "2 3\n1 2 3 \n4 5 6 \n");
    EXPECT_EQ(printed(make(1, 3, {1e6, 1234567, 0.5})), "1 3\n1e+06 1.23457e+06 0.5 \n");
    EXPECT_EQ(printed(make(1, 2, {-7, 0})), "1 2\n-7 0 \n");
}

TEST(PrintMatrix, EmptyShapes) {
    EXPECT_EQ(printed(matrix_alloc(0, 0)), "0 0\n");
    EXPECT_EQ(printed(matrix_alloc(0, 3)), "0 3\n");
    EXPECT_EQ(printed(matrix_alloc(2, 0)), "2 0\n\n\n");
}

TEST(PrintMatrix, OutputLargerThanTheBufferMatchesPrintf) {
    Matrix *m = matrix_alloc(300, 700);
    std::string expected = "300 700\n";
    char cell[64];
    for (uint32_t i = 0; i < 300; ++i) {
        for (uint32_t j = 0; j < 700; ++j) {
            m->values[i][j] = (double(i) - 150) * 12345.0 + j * 1001.0;
            snprintf(cell, sizeof cell, "%g ", m->values[i][j]);
            expected += cell;
        }
        expected += "\n";
    }
    EXPECT_EQ(printed(m), expected);
}

// Formatters fill a ring of slots that the writer empties in order: with
// seven chunks, one to three formatters each reuse their slots, seven take
// one chunk each, and the calling thread alone formats as it writes.
TEST(PrintMatrix, TheSameBytesOnAnyNumberOfFormatters) {
    Matrix *m = matrix_alloc(600, 700);
    std::string expected = "600 700\n";
    char cell[64];
    for (uint32_t i = 0; i < m->rows; ++i) {
        for (uint32_t j = 0; j < m->cols; ++j) {
            m->values[i][j] = double(int(i * 7919 + j * 104729) % 4000001 - 2000000) / (j % 3 ? 1 : 8);
            snprintf(cell, sizeof cell, "%g ", m->values[i][j]);
            expected += cell;
        }
        expected += "\n";
    }
    for (int formatters : {0, 1, 2, 3, 7, 100}) EXPECT_EQ(printed(m, formatters), expected) << formatters;
}

TEST(PrintMatrix, OneLongRowSplitAcrossChunksMatchesPrintf) {
    Matrix *m = matrix_alloc(2, 150001);
    std::string expected = "2 150001\n";
    char cell[64];
    for (uint32_t i = 0; i < 2; ++i) {
        for (uint32_t j = 0; j < m->cols; ++j) {
            m->values[i][j] = double(j) * (i ? -3.0 : 1.0) + 0.5 * (j % 2);
            snprintf(cell, sizeof cell, "%g ", m->values[i][j]);
            expected += cell;
        }
        expected += "\n";
    }
    EXPECT_EQ(printed(m), expected);
}

// Formatters get threads only once their buffers are had: in a child whose
// address space holds the buffers of few formatters, seven asked for print
// the same bytes as one thread alone, on fewer threads than seven and the
// writer.
TEST(PrintMatrix, FormattersWithoutMemoryForTheirBuffersAreLeftOut) {
    SKIP_WHERE_THE_ADDRESS_SPACE_CANT_BE_LIMITED();
    if (!systemHasProcFiles) GTEST_SKIP() << "reads the size of the address space from Linux's /proc";
    Matrix *m = matrix_alloc(1000, 1000); // 16 chunks: 14 buffers for seven formatters
    for (uint32_t i = 0; i < m->rows; ++i)
        for (uint32_t j = 0; j < m->cols; ++j) m->values[i][j] = double(int(i * 31 + j * 7) % 20001 - 10000);
    const std::string expected = printed(m, 0);
    TempDir dir;
    const std::string path = dir.path("out.txt");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // A formatter's two buffers take some 2 MB; seven would take 14.
        if (fd < 0 || !limitAddressSpaceTo(size_t(8) << 20)) _exit(3);
        WorkersSeen seen(1);
        if (!writeMatrixWith(fd, m, 7)) _exit(1);
        _exit(seen.most() < 8 ? 0 : 2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_TRUE(readWholeFile(path) == expected);
}

TEST(PrintMatrix, ReportsAWriteThatFails) {
    if (access("/dev/full", W_OK) != 0) GTEST_SKIP() << "needs /dev/full, which Linux and FreeBSD have";
    FILE *full = fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    errno = 0;
    EXPECT_FALSE(writeMatrix(fileno(full), make(1, 1, {1})));
    EXPECT_EQ(errno, ENOSPC);
    // Formatters waiting for slots are let go once the writer gives up.
    Matrix *large = matrix_alloc(1000, 500);
    for (uint32_t i = 0; i < large->rows; ++i)
        for (uint32_t j = 0; j < large->cols; ++j) large->values[i][j] = i + j;
    for (unsigned formatters : {0u, 1u, 3u}) {
        errno = 0;
        EXPECT_FALSE(writeMatrixWith(fileno(full), large, formatters)) << formatters;
        EXPECT_EQ(errno, ENOSPC) << formatters;
    }
    fclose(full);
}

} // namespace

namespace {

// The printer formats a chunk per formatter, as many formatters as there are
// CPUs, while the calling thread writes: on 4 CPUs four chunks run four
// formatters and the writer; a single chunk is formatted and written by the
// calling thread alone.
TEST(PrintMatrix, FormatsOnAFormatterPerCpuBesideTheWriter) {
    for (auto [side, workers] : {std::pair{512u, 5u}, std::pair{100u, 1u}}) {
        std::mt19937_64 random(side);
        Matrix *m = randomMatrix(side, side, random, -1000, 1000);
        const int sink = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(sink, 0);
        const PhaseWorkers seen = phaseWorkersWhile(4, [&] { EXPECT_TRUE(writeMatrix(sink, m)); });
        EXPECT_EQ(seen.most, workers) << side;
        EXPECT_EQ(seen["printer: cells formatted"], workers - 1) << side << ": the formatters";
        close(sink);
        matrix_release(m);
    }
}

} // namespace

namespace {

// A band at a time, each formatted a piece at a time: the pieces of all
// bands in order are writeMatrix's bytes, whatever the band's height (a row,
// not a multiple of the rows, all of them), the order its pieces are
// formatted in, as threads may take them, or a row split between pieces
// (2 x 9000 cells: pieces of 1024 cells); and the text takes no room
// between its pieces.
TEST(PrintMatrix, BandsFormattedInPiecesGiveWriteMatrixsBytes) {
    std::mt19937_64 random(3);
    for (auto [rows, cols] : {std::pair{700u, 300u}, std::pair{2u, 9000u}}) {
        Matrix *m = randomMatrix(rows, cols, random, -1000000, 1000000);
        for (uint32_t i = 0; i < rows; i += 3) m->values[i][i % cols] *= 1.5e-7; // values of other lengths
        const std::string expected = printed(m);
        for (uint32_t band : {1u, 97u, rows})
            for (bool backwards : {false, true}) {
                BandText text;
                ASSERT_TRUE(allocateBandText(text, m, rows)); // room for the tallest band there may be
                std::string joined;
                for (uint32_t row0 = 0; row0 < rows; row0 += band) {
                    const size_t pieces = startBandText(text, m, row0, std::min(band, rows - row0));
                    faultInBandText(text, m, 3);
                    for (size_t i = 0; i < pieces; ++i) formatBandPiece(text, m, backwards ? pieces - 1 - i : i);
                    // Cells alike are faulted in ahead of their text, within the room.
                    for (size_t s = 0; s < text.stripes; ++s) {
                        EXPECT_GE(text.faulted[s], text.filled[s]) << rows << "x" << cols << " bands of " << band;
                        EXPECT_LE(text.faulted[s], text.stripeRoom);
                    }
                    for (size_t i = 0; i < text.count; ++i)
                        joined.append(static_cast<const char *>(text.pieces[i].iov_base), text.pieces[i].iov_len);
                    // Each stripe's pieces lie end to end from its start.
                    std::vector<size_t> bytes(text.stripes), reach(text.stripes);
                    for (size_t i = text.headed; i < text.count; ++i) {
                        const size_t at = size_t(static_cast<char *>(text.pieces[i].iov_base) - text.buffer);
                        const size_t stripe = at / text.stripeRoom;
                        bytes[stripe] += text.pieces[i].iov_len;
                        reach[stripe] = std::max(reach[stripe], at % text.stripeRoom + text.pieces[i].iov_len);
                    }
                    EXPECT_TRUE(bytes == reach) << rows << "x" << cols << " bands of " << band;
                }
                releaseBandText(text);
                EXPECT_TRUE(joined == expected) << rows << "x" << cols << " bands of " << band << (backwards ? ", backwards" : "");
            }
        matrix_release(m);
    }
}

} // namespace
