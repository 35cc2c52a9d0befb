// The fast paths for plain rows against the general line reader, which owns
// every rule: on any line a fast path either declines it or reads exactly
// what the general reader reads, and it declines no line of plain values.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "line_reader.h"
#include "read/read.h"
#include "plain_line.h"
#include "read_test_hooks.h"
#include "test_matrices.h"

// Targets without SSE2 have no fast path: every row goes to the general reader.
#if defined(__SSE2__)
namespace {

// A run of `length` separators, each any of them.
std::string separatorRun(std::mt19937 &random, int length) {
    std::uniform_int_distribution<size_t> which(0, std::size(tokenSeparators) - 1);
    std::string run;
    for (int i = 0; i < length; ++i) run += tokenSeparators[which(random)];
    return run;
}

// A line of `tokens` tokens between runs of separators, some with a minus:
// values of up to eight digits (kind 0), values from the whole 32-bit range,
// some with leading zeros up to sixteen digits and now and then one past them
// (kind 1), or runs of 1 to 18 digits, most of them past the range when long
// (kind 2). With `faults` set, now and then a byte or token that no plain
// line holds.
std::string randomLine(std::mt19937 &random, int tokens, int kind, bool faults) {
    std::uniform_int_distribution<int> percent(0, 99), digit(0, 9), length(1, 8), longLength(9, 18), gap(1, 3);
    std::uniform_int_distribution<int64_t> whole(0, int64_t(INT32_MAX) + 1);
    std::string line = separatorRun(random, percent(random) < 30 ? gap(random) : 0);
    // Now and then one value of the range padded with zeros past sixteen digits.
    const int overlong =
        kind == 1 && tokens > 0 && percent(random) < 10 ? std::uniform_int_distribution<int>(0, tokens - 1)(random) : -1;
    for (int t = 0; t < tokens; ++t) {
        if (faults && percent(random) == 0) {
            const char *odd[] = {"x", "\t", "-", "--5", "5-3", "+7", "\r", "1\x80", "- 4"};
            line += odd[std::uniform_int_distribution<int>(0, 8)(random)];
        } else if (kind == 1) {
            int64_t value = whole(random);
            if (value == int64_t(INT32_MAX) + 1) value = INT32_MAX; // a minus may come: stay in range either way
            std::string digits = std::to_string(value >> std::uniform_int_distribution<int>(0, 31)(random));
            if (percent(random) < 20) digits.insert(0, size_t(std::uniform_int_distribution<int>(0, 16)(random)) % (17 - digits.size()), '0');
            if (t == overlong) digits.insert(0, size_t(std::uniform_int_distribution<int>(17, 20)(random)) - digits.size(), '0');
            line += (percent(random) < 40 ? "-" : "") + digits;
        } else {
            if (percent(random) < 40) line += '-';
            int digits = kind == 2 && percent(random) < 20 ? longLength(random) : length(random);
            for (int i = 0; i < digits; ++i) line += char('0' + (i == 0 && percent(random) < 70 ? 1 + digit(random) % 9 : digit(random)));
        }
        line += separatorRun(random, percent(random) < 80 ? 1 : gap(random));
    }
    if (percent(random) < 50 && !line.empty() && isTokenSeparator(line.back())) line.pop_back(); // none before the line end
    return line;
}

using PlainReader = bool (*)(const char *, const char *, double *, uint64_t);

// The tokens of the line: runs of bytes other than separators.
uint64_t tokensOf(const std::string &line) {
    uint64_t tokens = 0;
    for (size_t i = 0; i < line.size(); ++i)
        tokens += !isTokenSeparator(line[i]) && (i == 0 || isTokenSeparator(line[i - 1]));
    return tokens;
}

// The runs of digits of the line.
uint64_t digitRunsOf(const std::string &line) {
    uint64_t runs = 0;
    for (size_t i = 0; i < line.size(); ++i)
        runs += line[i] >= '0' && line[i] <= '9' && (i == 0 || line[i - 1] < '0' || line[i - 1] > '9');
    return runs;
}

// The most digits a token of the line has.
size_t longestDigits(const std::string &line) {
    size_t longest = 0, run = 0;
    for (char c : line) {
        run = c >= '0' && c <= '9' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// Two copies of a text, each beside a page that can't be read: one right
// after such a page, the other ending right before one. A path that reads a
// byte before its line, or past the 16 bytes after it that it may read,
// then faults in every build, not only under AddressSanitizer.
class GuardedCopies {
  public:
    explicit GuardedCopies(const std::string &text) {
        const size_t page = size_t(sysconf(_SC_PAGESIZE)), data = (text.size() + page - 1) / page * page;
        bytes = 3 * page + 2 * data; // guard, data, guard, data, guard
        void *mapped = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (mapped == MAP_FAILED) throw std::runtime_error("mmap failed");
        map = static_cast<char *>(mapped);
        for (char *guard : {map, map + page + data, map + 2 * page + 2 * data})
            if (mprotect(guard, page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
        char *first = map + page, *second = map + 2 * page + 2 * data - text.size();
        memcpy(first, text.data(), text.size());
        memcpy(second, text.data(), text.size());
        copies[0] = first, copies[1] = second;
    }
    ~GuardedCopies() { munmap(map, bytes); }
    GuardedCopies(const GuardedCopies &) = delete;
    GuardedCopies &operator=(const GuardedCopies &) = delete;
    const char *copies[2];

  private:
    char *map;
    size_t bytes;
};

void compareWithTheGeneralReader(PlainReader plain, const char *name) {
    std::mt19937 random(17);
    std::uniform_int_distribution<int> tokens(0, 1400);
    for (int round = 0; round < 3000; ++round) {
        const bool faults = round % 2 == 1;
        const std::string line = randomLine(random, round < 200 ? round % 40 : tokens(random), round / 2 % 3, faults);
        const std::string text = line + "\n" + std::string(16, ' '); // the room a fast path may read past the line

        LineValues general;
        std::vector<double> expected(line.size() + 1);
        readLine<true>(text.data(), text.data() + line.size() + 1, expected.data(), expected.size(), general);
        // As many values as the line has tokens, and as it has runs of
        // digits: a fast path must see the tokens, not the numbers in them.
        // Each copy of the line lies beside a page that can't be read.
        const uint64_t tokens = tokensOf(line);
        bool read = false;
        const GuardedCopies guarded(text);
        for (const char *begin : guarded.copies)
            for (uint64_t count : {tokens, digitRunsOf(line)}) {
                std::vector<double> values(count + 1, -7.0);
                const bool readThis = plain(begin, begin + line.size(), values.data(), count);
                if (count == tokens) read = readThis;
                if (!readThis) continue;
                ASSERT_FALSE(general.outOfRange) << name << " read a value out of range: " << line;
                ASSERT_EQ(general.count, count) << name << ": " << line;
                values.resize(count);
                ASSERT_TRUE(sameBits(values, {expected.begin(), expected.begin() + std::ptrdiff_t(count)}))
                    << name << ": " << line;
            }
        const char *begin = text.data(), *stop = begin + line.size();
        // A line of plain tokens is declined only for a value out of range or
        // a token too long for the fast path.
        if (!faults) {
            ASSERT_EQ(read, !general.outOfRange && longestDigits(line) <= 16) << name << ": " << line;
        }
        // Asked for a value fewer than the line holds: declined, and nothing
        // written past what was asked.
        if (tokens > 0) {
            std::vector<double> fewer(tokens + 1, -7.0);
            EXPECT_FALSE(plain(begin, stop, fewer.data(), tokens - 1)) << name << ": " << line;
            EXPECT_EQ(fewer[tokens - 1], -7.0) << name << ": " << line;
            EXPECT_EQ(fewer[tokens], -7.0) << name << ": " << line;
        }
    }
}

// Lines whose stretches end by their bytes, not their tokens: long runs of
// separators, and a run of digits longer than any value.
void readLongStretches(PlainReader plain, const char *name) {
    const char separator = tokenSeparators[0];
    const std::string gap(size_t(3) << 20, separator);
    std::string spaced = "-12" + gap + "345" + gap + "-6789012";
    spaced += separator;
    spaced += '7';
    std::string text = spaced + "\n" + std::string(16, ' ');
    std::vector<double> values(5, -7.0);
    ASSERT_TRUE(plain(text.data(), text.data() + spaced.size(), values.data(), 4)) << name;
    EXPECT_EQ(values, (std::vector<double>{-12, 345, -6789012, 7, -7.0})) << name;

    std::string digits = "1";
    digits += separator;
    digits.append(size_t(3) << 20, '7');
    digits += separator;
    digits += '2';
    text = digits + "\n" + std::string(16, ' ');
    EXPECT_FALSE(plain(text.data(), text.data() + digits.size(), values.data(), 3)) << name;
}

// A line of `tokens` plain values of `kind` (as randomLine makes them) that
// every path must take: none out of range or past sixteen digits, and at
// least `shortest` and fewer than `longest` bytes.
std::string plainLine(std::mt19937 &random, int tokens, int kind, size_t shortest, size_t longest) {
    for (;;) {
        const std::string line = randomLine(random, tokens, kind, false);
        const std::string text = line + "\n" + std::string(18, '\n');
        LineValues general;
        readLine<false>(text.data(), text.data() + text.size(), nullptr, 0, general);
        if (!general.outOfRange && longestDigits(line) <= 16 && line.size() >= shortest && line.size() < longest)
            return line;
    }
}

std::atomic<uint64_t> plainRowsSeen, generalRowsSeen;

// A matrix of `times` copies of the row, read by the reader, which counts the
// rows that the fast path took and those that the general reader read.
struct RowsRead {
    Matrix *matrix;
    uint64_t plainRows, generalRows;
};
RowsRead readRowTimes(const std::string &row, uint32_t times) {
    std::string text = std::to_string(times) + " " + std::to_string(tokensOf(row)) + "\n";
    for (uint32_t i = 0; i < times; ++i) text += row + "\n";
    text += std::string(16, '\n'); // the room past the last row that the fast path reads
    plainRowsSeen = generalRowsSeen = 0;
    rowsReadHook = [](uint64_t plain, uint64_t general) {
        plainRowsSeen += plain;
        generalRowsSeen += general;
    };
    Matrix *m = parseMatrix("m", text.data(), text.size(), 1);
    rowsReadHook = nullptr;
    return {m, plainRowsSeen.load(), generalRowsSeen.load()};
}

// The row's values as atoi reads them, `times` over.
std::vector<double> atoiValues(const std::string &row, uint32_t times) {
    std::vector<double> values;
    for (size_t at = 0; (at = row.find_first_not_of(' ', at)) != std::string::npos; at = row.find(' ', at))
        values.push_back(double(atoi(row.c_str() + at)));
    std::vector<double> all;
    for (uint32_t i = 0; i < times; ++i) all.insert(all.end(), values.begin(), values.end());
    return all;
}

// Each row taken by the fast path, and read as atoi reads it, to the bit.
void expectTheFastPathTakes(const std::vector<std::string> &rows) {
    for (const std::string &row : rows) {
        const RowsRead read = readRowTimes(row, 3);
        ASSERT_NE(read.matrix, nullptr) << row;
        EXPECT_EQ(read.plainRows, 3u) << row;
        EXPECT_EQ(read.generalRows, 0u) << row;
        EXPECT_TRUE(sameBits(cells(read.matrix), atoiValues(row, 3))) << row;
        matrix_release(read.matrix);
    }
}

} // namespace

// "-0" is the value 0, +0.0 as atoi gives it, on every path: a minus put on
// the double would make -0.0, which == takes for 0 but which a transpose or
// a sum then prints as "-0". Zeros of every length, at a line's start, in the
// AVX2 reader's groups of four, and beside values past eight digits.
TEST(PlainLine, MinusZeroIsPositiveZeroOnEveryPath) {
    const std::string zeros = "-0 -00 -0000000 -00000000 -000000000 -0000000000000000";
    const std::vector<std::string> rows{"-0 -00 -0", "-0 " + zeros + " 1 -0 -0 -0 -0 -2147483648 -0 -0 -0 -0 -0 -0 -0",
                                        zeros + " -0 -0 -000000000 -0 -0 -0"};
    for (const std::string &row : rows) {
        const std::string text = row + "\n" + std::string(18, '\n');
        const char *begin = text.data(), *stop = begin + row.size();
        const std::vector<double> expected = atoiValues(row, 1);
        std::vector<double> values(expected.size());
        LineValues general;
        readLine<true>(begin, begin + text.size(), values.data(), values.size(), general);
        EXPECT_TRUE(sameBits(values, expected)) << "the general reader: " << row;
        EXPECT_TRUE(readPlainLine(begin, stop, values.data(), values.size()) && sameBits(values, expected))
            << "SSE2: " << row;
#if defined(MATRIX_HAVE_AVX2)
        if (cpuHasAvx2()) {
            EXPECT_TRUE(readPlainLineAvx2(begin, stop, values.data(), values.size()) && sameBits(values, expected))
                << "AVX2: " << row;
        }
#endif
    }
    expectTheFastPathTakes(rows);
}

// The ends of the 32-bit range are plain values: rows that hold -2147483648
// and 2147483647 anywhere, short or long, take the fast path. Sent to the
// general reader, they would only be read more slowly: nothing else shows it.
TEST(PlainLine, RowsHoldingTheEndsOfTheRangeTakeTheFastPath) {
    const std::string lowest = "-2147483648", highest = "2147483647";
    expectTheFastPathTakes({lowest + " " + highest, highest + " " + lowest,
                            lowest + " " + lowest + " " + lowest + " " + lowest + " " + lowest + " " + highest,
                            "1 2 3 4 " + lowest + " 5 6 7 " + lowest + " -0000002147483648 " + highest + " " +
                                lowest + " -8 " + lowest});
}

// Through the reader: every row of a file of plain rows is read by the fast
// path, the SSE2 one for rows shorter than 32 bytes and the AVX2 one (where
// the CPU has it) for longer ones. A row it declines only costs speed, so
// nothing else would show it.
TEST(PlainLine, TheReaderHandsEveryPlainRowToTheFastPath) {
    static std::atomic<uint64_t> plainRows, generalRows;
    rowsReadHook = [](uint64_t plain, uint64_t general) {
        plainRows += plain;
        generalRows += general;
    };
    struct Corpus {
        const char *name;
        int cols, kind;
        size_t shortest, longest;
    } corpora[] = {{"short rows", 2, 0, 0, 32}, {"long rows", 40, 1, 32, SIZE_MAX}};
    std::mt19937 random(23);
    for (const Corpus &c : corpora) {
        const uint32_t rows = 600;
        std::string text = std::to_string(rows) + " " + std::to_string(c.cols) + "\n";
        for (uint32_t i = 0; i < rows; ++i) text += plainLine(random, c.cols, c.kind, c.shortest, c.longest) + "\n";
        text += std::string(16, '\n'); // so that the last rows too have the room past them that the fast path reads
        plainRows = generalRows = 0;
        Matrix *m = parseMatrix("m", text.data(), text.size(), 1);
        ASSERT_NE(m, nullptr) << c.name;
        EXPECT_EQ(plainRows.load(), rows) << c.name;
        EXPECT_EQ(generalRows.load(), 0u) << c.name;
        matrix_release(m);
    }
    rowsReadHook = nullptr;
}

// The general reader's own fast path, for the rows the row paths leave to
// it (here rows that end in a carriage return): every plain token but the
// one the carriage return ends is read without a branch on its digits.
TEST(PlainLine, TheGeneralReaderTakesPlainTokensWithoutBranches) {
    std::mt19937 random(29);
    for (int round = 0; round < 200; ++round) {
        std::string line = plainLine(random, 1 + round % 50, round % 2, 0, SIZE_MAX);
        while (!line.empty() && isTokenSeparator(line.back())) line.pop_back();
        const std::string text = line + "\r\n" + std::string(18, '\n');
        LineValues general;
        std::vector<double> values(tokensOf(line));
        readLine<true>(text.data(), text.data() + text.size(), values.data(), values.size(), general);
        ASSERT_EQ(general.count, tokensOf(line)) << line;
        EXPECT_EQ(general.plainTokens, general.count - 1) << line;
    }
}

TEST(PlainLine, LongStretchesOfALine) {
    readLongStretches(readPlainLine, "SSE2");
#if defined(MATRIX_HAVE_AVX2)
    if (cpuHasAvx2()) readLongStretches(readPlainLineAvx2, "AVX2");
#endif
}

TEST(PlainLine, ReadsWhatTheGeneralReaderReads) { compareWithTheGeneralReader(readPlainLine, "SSE2"); }

#if defined(MATRIX_HAVE_AVX2)
TEST(PlainLine, ReadsWhatTheGeneralReaderReadsWithAvx2) {
    if (!cpuHasAvx2()) GTEST_SKIP() << "this CPU has no AVX2";
    compareWithTheGeneralReader(readPlainLineAvx2, "AVX2");
}
#endif
#endif
