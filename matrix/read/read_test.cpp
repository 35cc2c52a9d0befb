#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "read/read.h"
#include "temp_dir.h"
#include "test_matrices.h"
#include "workers_seen.h"

namespace {

struct Parsed {
    Matrix *matrix;
    std::string err;
};

Parsed parse(const std::string &text) {
    testing::internal::CaptureStderr();
    Matrix *m = parseMatrix("m.txt", text.data(), text.size());
    return {m, testing::internal::GetCapturedStderr()};
}

// The text parsed in memory, or read from a file of its own, on `workers`
// threads; messages name the file "m.txt" either way.
Parsed parseWith(const std::string &text, unsigned workers, bool fromFile) {
    if (!fromFile) {
        testing::internal::CaptureStderr();
        Matrix *m = parseMatrix("m.txt", text.data(), text.size(), workers);
        return {m, testing::internal::GetCapturedStderr()};
    }
    TempDir dir;
    std::string path = dir.write("m.txt", text);
    testing::internal::CaptureStderr();
    Matrix *m = readFileInto(path.c_str(), nullptr, nullptr, workers);
    std::string err = testing::internal::GetCapturedStderr();
    for (size_t at; (at = err.find(path)) != std::string::npos;) err.replace(at, path.size(), "m.txt");
    return {m, err};
}

std::string repeat(const std::string &piece, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += piece;
    return out;
}

struct Accepted {
    const char *name;
    std::string text;
    uint32_t rows, cols;
    std::vector<double> values;
};

TEST(ReadMatrix, AcceptsFilesThatKeepTheRules) {
    const std::vector<double> example{1, 2, 3, 4, 5, 6};
    for (const Accepted &c : std::vector<Accepted>{
             {"example", "2 3\n1 2 3\n4 5 6\n", 2, 3, example},
             {"no final line feed", "2 3\n1 2 3\n4 5 6", 2, 3, example},
             {"carriage returns", "2 3\r\n1 2 3\r\n4 5 6\r\n", 2, 3, example},
             {"runs of spaces", "  2   3\n   1  2    3\n4 5 6\n", 2, 3, example},
             {"own printed form", "2 3\n1 2 3 \n4 5 6 \n", 2, 3, example},
             {"printed form with CRs", "2 3 \r\n1 2 3 \r\n4 5 6 \r\n", 2, 3, example},
             {"blank lines after", "2 3\n1 2 3\n4 5 6\n\n  \n\r\n", 2, 3, example},
             {"atoi tokens", "1 4\n2.5 -4 x 12abc\n", 1, 4, {2, -4, 0, 12}},
             {"lone tab between spaces", "1 3\n1 \t 2\n", 1, 3, {1, 0, 2}},
             {"tab inside a token", "1 1\n7\t8\n", 1, 1, {7}},
             {"signs", "1 3\n+5 -0 -2147483648\n", 1, 3, {5, 0, -2147483648.0}},
             // The whole 32-bit range, leading zeros, and tokens past sixteen
             // digits, with a line after them, where rows are read the fast way.
             {"long tokens",
              "2 4\n2147483647 -2147483648 0000000000000042 -00000000000000042\n"
              "12345678 -123456789 000000002147483647 99999999\n",
              2, 4, {2147483647.0, -2147483648.0, 42, -42, 12345678, -123456789, 2147483647.0, 99999999}},
             {"empty matrix", "0 0\n", 0, 0, {}},
             {"empty matrix, no line feed", "0 0", 0, 0, {}},
             {"rows without columns left out", "3 0\n", 3, 0, {}},
             {"rows without columns as blank lines", "2 0\n\n \n\n", 2, 0, {}},
             {"columns without rows", "0 4\n", 0, 4, {}},
             // Past the first 64 bytes of a line, where plain lines are read
             // a mask of 64 separators at a time.
             {"atoi tokens in a long line",
              "2 36\n" + repeat("-1000 ", 32) + "2.5 -4 x 12abc\n" + repeat("7 ", 36) + "\n", 2, 36, [] {
                  std::vector<double> v(32, -1000);
                  v.insert(v.end(), {2, -4, 0, 12});
                  v.insert(v.end(), 36, 7);
                  return v;
              }()},
             {"one long line", "1 3000\n" + [] {
                  std::string line;
                  for (int i = 0; i < 3000; ++i) line += std::to_string(i % 7) + "    ";
                  return line;
              }(),
              1, 3000, [] {
                  std::vector<double> v;
                  for (int i = 0; i < 3000; ++i) v.push_back(i % 7);
                  return v;
              }()},
         }) {
        Parsed p = parse(c.text);
        ASSERT_NE(p.matrix, nullptr) << c.name << ": " << p.err;
        EXPECT_EQ(p.err, "") << c.name;
        EXPECT_EQ(p.matrix->rows, c.rows) << c.name;
        EXPECT_EQ(p.matrix->cols, c.cols) << c.name;
        EXPECT_EQ(cells(p.matrix), c.values) << c.name;
    }
}

struct Rejected {
    const char *name;
    std::string text;
    std::string message;
};

TEST(ReadMatrix, RejectsFilesThatBreakTheRules) {
    for (const Rejected &c : std::vector<Rejected>{
             {"no line at all", "", "m.txt:1: expected 2 values, found 0"},
             {"header with one count", "2\n1 2\n", "m.txt:1: expected 2 values, found 1"},
             {"header with three counts", "1 1 1\n5\n", "m.txt:1: expected 2 values, found 3"},
             {"negative rows", "-1 2\n", "m.txt:1: negative row count"},
             {"negative columns", "1 -2\n1 2\n", "m.txt:1: negative column count"},
             {"count out of range", "1 4294967296\n", "m.txt:1: value out of range"},
             {"too few values", "2 3\n1 2 3\n4 5\n", "m.txt:3: expected 3 values, found 2"},
             {"too many values", "2 3\n1 2 3 4\n4 5 6\n", "m.txt:2: expected 3 values, found 4"},
             {"tab separated", "1 3\n1\t2\t3\n", "m.txt:2: expected 3 values, found 1"},
             {"too many values in a long line", "2 32\n" + repeat("1000 ", 33) + "\n" + repeat("7 ", 32) + "\n",
              "m.txt:2: expected 32 values, found 33"},
             {"too few values in a long line", "2 32\n" + repeat("1000 ", 31) + "\n" + repeat("7 ", 32) + "\n",
              "m.txt:2: expected 32 values, found 31"},
             {"out of range in a long line", "2 32\n" + repeat("1000 ", 20) + "12345678901 " + repeat("1 ", 11) + "\n" +
                  repeat("7 ", 32) + "\n",
              "m.txt:2: value out of range"},
             {"blank line inside", "2 1\n\n1\n", "m.txt:2: expected 1 values, found 0"},
             {"missing rows", "3 2\n1 2\n3 4\n", "m.txt:4: expected 3 rows, found 2"},
             {"extra row", "1 2\n1 2\n3 4\n", "m.txt:3: data after the last row"},
             {"values where no columns", "1 0\n5\n", "m.txt:2: expected 0 values, found 1"},
             {"value too large", "1 2\n1 2147483648\n", "m.txt:2: value out of range"},
             {"long value too large", "2 2\n1 2147483648\n1 2\n", "m.txt:2: value out of range"},
             {"long value too small", "2 2\n-2147483649 1\n1 2\n", "m.txt:2: value out of range"},
             {"value too large past sixteen digits", "2 2\n1 00000004294967296\n1 2\n",
              "m.txt:2: value out of range"},
             {"value too small", "1 2\n-2147483649 1\n", "m.txt:2: value out of range"},
             {"huge header over a short file", "2000000000 2000000000\n1 2\n3 4\n",
              "m.txt:2: expected 2000000000 values, found 2"},
             {"huge row count over a short file", "2000000000 1\n1\n2\n",
              "m.txt:4: expected 2000000000 rows, found 2"},
         }) {
        Parsed p = parse(c.text);
        EXPECT_EQ(p.matrix, nullptr) << c.name;
        EXPECT_EQ(p.err, "matcalc: " + c.message + "\n") << c.name;
    }
}

} // namespace

namespace {

// A body of several MiB is read by several threads, each over a range of
// lines: rows must land in their places, and the fault reported must be the
// first of the file whichever range finds it.
std::string bigMatrixText(uint32_t rows, uint32_t cols) {
    std::string text = std::to_string(rows) + " " + std::to_string(cols) + "\n";
    for (uint32_t i = 0; i < rows; ++i) {
        for (uint32_t j = 0; j < cols; ++j) text += std::to_string(int(i * 7 + j * 13) % 2001 - 1000) + " ";
        text += "\n";
    }
    return text;
}

// The start of body line `index` (0 for the first row).
size_t lineStart(const std::string &text, size_t index) {
    size_t at = text.find('\n') + 1;
    for (size_t i = 0; i < index; ++i) at = text.find('\n', at) + 1;
    return at;
}

// Each case in memory and from a file, on one worker and on several.
constexpr unsigned workerCounts[] = {1, 2, 3, 7};

TEST(ReadMatrix, LargeFilesReadTheSameInRangesOfLines) {
    const uint32_t rows = 3000, cols = 300;
    std::string text = bigMatrixText(rows, cols);
    for (bool fromFile : {false, true})
        for (unsigned workers : workerCounts) {
            Parsed p = parseWith(text, workers, fromFile);
            ASSERT_NE(p.matrix, nullptr) << p.err;
            for (uint32_t i = 0; i < rows; ++i)
                for (uint32_t j = 0; j < cols; ++j)
                    ASSERT_EQ(p.matrix->values[i][j], double(int(i * 7 + j * 13) % 2001 - 1000))
                        << i << "," << j << " on " << workers << (fromFile ? " from a file" : "");
            matrix_release(p.matrix);
        }
}

// Rows far longer than the line search's block: the cuts between ranges
// fall inside them and move on to the next line start; and longer than a
// range's first buffer, which grows out of the block the ranges share.
TEST(ReadMatrix, RangesCutInsideLongLinesStartAtTheNextLine) {
    const uint32_t rows = 4, cols = 300000; // about 1.5 MiB a row
    std::string text = bigMatrixText(rows, cols);
    for (unsigned workers : workerCounts) {
        Parsed p = parseWith(text, workers, true);
        ASSERT_NE(p.matrix, nullptr) << p.err;
        for (uint32_t i = 0; i < rows; ++i)
            for (uint32_t j = 0; j < cols; j += 997)
                ASSERT_EQ(p.matrix->values[i][j], double(int(i * 7 + j * 13) % 2001 - 1000)) << i << "," << j;
        matrix_release(p.matrix);
    }
}

TEST(ReadMatrix, LargeFilesReportTheirFirstFault) {
    const uint32_t rows = 3000, cols = 300;
    const std::string good = bigMatrixText(rows, cols);

    std::string twoFaults = good;
    twoFaults.insert(lineStart(twoFaults, 2800), "99999999999 ");  // line 2802: out of range
    twoFaults.insert(lineStart(twoFaults, 1500), "7 ");            // line 1502: one value too many
    std::string cut = good.substr(0, lineStart(good, 2999)); // the last row missing
    std::string extra = good + "\n\n5\n";
    for (bool fromFile : {false, true})
        for (unsigned workers : workerCounts) {
            EXPECT_EQ(parseWith(twoFaults, workers, fromFile).err,
                      "matcalc: m.txt:1502: expected 300 values, found 301\n")
                << workers << fromFile;
            EXPECT_EQ(parseWith(cut, workers, fromFile).err, "matcalc: m.txt:3001: expected 3000 rows, found 2999\n")
                << workers << fromFile;
            EXPECT_EQ(parseWith(extra, workers, fromFile).err, "matcalc: m.txt:3004: data after the last row\n")
                << workers << fromFile;
        }
}

} // namespace

namespace {

// A second file of the first's shape is added to the first as it is read:
// the sums matrix_add gives, to the bit, on one worker and on several, with
// rows that only the general reader takes among them.
TEST(ReadMatrix, AFileOfTheSameShapeIsAddedAsItIsRead) {
    const uint32_t rows = 3000, cols = 300;
    std::string second = std::to_string(rows) + " " + std::to_string(cols) + "\n";
    for (uint32_t i = 0; i < rows; ++i) {
        const bool odd = i == 0 || i == 1700 || i == 2999;
        for (uint32_t j = 0; j < cols; ++j)
            second += odd && j < 2 ? (j == 0 ? "+7 " : "2.5 ") : std::to_string(int(i * 3 + j * 11) % 2001 - 1000) + " ";
        second += i == 900 ? "\r\n" : "\n";
    }
    TempDir dir;
    const std::string firstPath = dir.write("a.txt", bigMatrixText(rows, cols));
    const std::string secondPath = dir.write("b.txt", second);
    Matrix *a = readFile(firstPath.c_str());
    Matrix *b = readFile(secondPath.c_str());
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_EQ(b->values[1700][0], 7);
    const std::vector<double> expected = cells(matrix_add(a, b));
    for (unsigned workers : workerCounts) {
        // Without a matrix to add to, the file is read as it is: the
        // operation has nothing to combine with.
        Matrix *sum = readFileInto(firstPath.c_str(), nullptr, addRowTo, workers);
        ASSERT_NE(sum, nullptr);
        EXPECT_TRUE(sameBits(cells(sum), cells(a))) << workers;
        ASSERT_EQ(readFileInto(secondPath.c_str(), sum, addRowTo, workers), sum) << workers;
        EXPECT_TRUE(sameBits(cells(sum), expected)) << workers;
        matrix_release(sum);
    }

    // Another shape gives no sum and, as from matrix_add, no message; a is
    // left as it was. Rows without values have nothing to add.
    const std::vector<double> before = cells(a);
    testing::internal::CaptureStderr();
    EXPECT_EQ(readFileAddedTo(dir.write("c.txt", "1 2\n3 4\n").c_str(), a), nullptr);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_TRUE(sameBits(cells(a), before));
    Matrix *empty = parseMatrix("e", "3 0\n", 4);
    EXPECT_EQ(readFileAddedTo(dir.write("e.txt", "3 0\n\n\n\n").c_str(), empty), empty);
    matrix_release(empty);

    // A file that breaks the format gets the message readFile gives.
    std::string faulty = bigMatrixText(rows, cols);
    faulty.insert(lineStart(faulty, 1500), "7 ");
    const std::string faultyPath = dir.write("d.txt", faulty);
    for (unsigned workers : workerCounts) {
        testing::internal::CaptureStderr();
        EXPECT_EQ(readFileInto(faultyPath.c_str(), a, addRowTo, workers), nullptr);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  "matcalc: " + faultyPath + ":1502: expected 300 values, found 301\n");
    }
}

} // namespace

namespace {

// The text is read on a worker for each MiB past the first, up to the CPUs,
// however many the machine has: on 4 CPUs a text of 4 MB runs 4, one of
// less than a MiB runs the calling thread alone.
TEST(ReadMatrix, ALargeTextIsReadOnAWorkerForEachMiBUpToTheCpus) {
    for (auto [rows, workers] : {std::pair{2000u, 4u}, std::pair{100u, 1u}}) {
        const std::string text = bigMatrixText(rows, 400);
        Matrix *m = nullptr;
        const PhaseWorkers seen = phaseWorkersWhile(4, [&] { m = parseMatrix("text", text.data(), text.size()); });
        EXPECT_EQ(seen.most, workers) << text.size() << " bytes";
        // Both passes, each on the workers (one pass alone on one).
        EXPECT_EQ(seen["reader: lines counted"], workers > 1 ? workers : 0) << text.size() << " bytes";
        EXPECT_EQ(seen["reader: values read"], workers) << text.size() << " bytes";
        ASSERT_NE(m, nullptr);
        matrix_release(m);
    }
}

// The second file of a sum whose shape doesn't fit the first's is read for
// its faults on as many workers as a sum's: silent where it keeps the format,
// its first fault reported where it breaks it.
TEST(ReadMatrix, ASecondFileOfAnotherShapeIsReadForItsFaultsOnAsManyWorkers) {
    TempDir dir;
    Matrix *a = parseMatrix("a", "1 1\n5\n", 6);
    std::string other = bigMatrixText(2000, 400);
    const std::string otherPath = dir.write("other.txt", other);
    other.insert(lineStart(other, 1700), "7 ");
    const std::string faultyPath = dir.write("faulty.txt", other);
    for (const auto &[file, message] : {std::pair{otherPath, std::string()},
                                        std::pair{faultyPath, "matcalc: " + faultyPath + ":1702: expected 400 values, found 401\n"}}) {
        const std::string &path = file; // a binding can't be captured (clang 14)
        testing::internal::CaptureStderr();
        const PhaseWorkers seen =
            phaseWorkersWhile(4, [&] { EXPECT_EQ(readFileAddedTo(path.c_str(), a), nullptr); });
        EXPECT_EQ(seen.most, 4u);
        EXPECT_EQ(seen["reader: lines counted"], 4u);
        EXPECT_EQ(seen["reader: values read"], 4u);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), message);
    }
    EXPECT_EQ(a->values[0][0], 5);
    matrix_release(a);
}

} // namespace
