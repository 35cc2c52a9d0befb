// The programs with one call failing: for each run of a table, each kind of
// call (allocation, thread start, read, write) fails at its Nth call, for
// every N (an even sample past a few hundred calls, or past ten under an
// emulator), on 1 and on 4 CPUs (as the injector tells the program). Every
// such run must end as it should: with the clean run's bytes and status
// where there is a way around the failure (an interrupted or short read or
// write, a thread that can't start), otherwise with status 1, the failure's
// own message, and no more of the output than the clean run's beginning.
// Never a crash, a hang, or status 0 with other bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "emulator.h"
#include "run_program.h"
#include "sanitizers.h"
#include "temp_dir.h"

namespace {

#if defined(INJECT_LIBRARY)

struct Failure {
    const char *call; // INJECT_CALL
    const char *as;   // INJECT_AS
    bool hasWayAround;
};

const Failure failures[] = {
    {"alloc", "ENOMEM", false}, {"thread", "EAGAIN", true}, {"read", "EINTR", true}, {"read", "short", true},
    {"read", "EIO", false},     {"write", "EINTR", true},   {"write", "short", true}, {"write", "ENOSPC", false},
};

struct TableRun {
    const char *label;
    std::string program;
    std::vector<std::string> args;
    unsigned cpus = 4; // of its second run; the first is on one
};

RunResult runWith(const TableRun &run, unsigned cpus, const std::vector<std::pair<std::string, std::string>> &more) {
    RunOptions options;
    options.secondsLimit = 60; // a hang ends as a signal
    // Under an emulator, for the emulated program, not the emulator.
    options.environment = {{UNDER_EMULATOR ? "QEMU_SET_ENV" : "LD_PRELOAD",
                            UNDER_EMULATOR ? "LD_PRELOAD=" INJECT_LIBRARY : INJECT_LIBRARY},
                           {"INJECT_CPUS", std::to_string(cpus)}};
    options.environment.insert(options.environment.end(), more.begin(), more.end());
    return runProgram(run.program, run.args, options);
}

bool startsWith(const std::string &text, const std::string &start) { return text.compare(0, start.size(), start) == 0; }

// Whether `line` is the message of `failure`: "matcalc: out of memory",
// "matcalc: FILE: Input/output error", "matcalc: write error: No space...".
bool isMessageOf(const Failure &failure, const TableRun &run, const std::string &line) {
    const std::string name = run.program.substr(run.program.rfind('/') + 1) + ": ";
    if (!strcmp(failure.call, "alloc")) return line == name + "out of memory";
    if (!strcmp(failure.call, "write")) return line == name + "write error: " + strerror(ENOSPC);
    const std::string tail = std::string(": ") + strerror(EIO);
    return startsWith(line, name) && line.size() > tail.size() &&
           line.compare(line.size() - tail.size(), tail.size(), tail) == 0;
}

std::vector<std::string> linesOf(const std::string &text) {
    std::vector<std::string> lines;
    for (size_t start = 0; start < text.size();) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Checks one injected run against the clean one; returns what is wrong, or
// "". Without a way around, the run says the failure's message, besides
// what the clean run says (both files are read before either is judged), or,
// where a write fails, as much of its messages as got out.
std::string judge(const Failure &failure, const TableRun &run, const RunResult &clean, const RunResult &r) {
    if (r.signal != 0) return "ended by signal " + std::to_string(r.signal);
    if (r.status == clean.status && r.out == clean.out && r.err == clean.err) return "";
    if (failure.hasWayAround) return "status " + std::to_string(r.status) + ", stderr: " + r.err;
    if (r.status != 1) return "status " + std::to_string(r.status) + " with other bytes";
    if (!startsWith(clean.out, r.out)) return "printed what the clean run does not";
    const std::vector<std::string> cleanLines = linesOf(clean.err);
    bool said = false;
    for (const std::string &line : linesOf(r.err)) {
        if (isMessageOf(failure, run, line))
            said = true;
        else if (std::find(cleanLines.begin(), cleanLines.end(), line) == cleanLines.end() &&
                 strcmp(failure.call, "write") != 0)
            return "stderr: " + r.err;
    }
    if (!said && strcmp(failure.call, "write") != 0) return "no message of the failure: " + r.err;
    return "";
}

// The calls to fail: every one of a run that makes a few hundred; of more,
// the first ten, the last ten and an even sample between. Under an emulator,
// where a run takes some fifty times as long, a sample of ten: the first
// three, the last three and four between.
std::vector<long> callsToFail(long count) {
    const long most = UNDER_EMULATOR ? 10 : 300, edges = UNDER_EMULATOR ? 3 : 10;
    std::vector<long> chosen;
    for (long n = 1; n <= count; ++n) {
        const bool edge = n <= edges || n > count - edges;
        if (count <= most || edge || (n - edges) % ((count - 2 * edges) / (most - 2 * edges) + 1) == 0)
            chosen.push_back(n);
    }
    return chosen;
}

std::string numbers(size_t count) {
    std::string text;
    for (size_t i = 0; i < count; ++i) text += std::to_string(int((i * 7919) % 20001) - 10000) + " ";
    return text;
}

TEST(InjectedFailures, EveryRunEndsAsItShould) {
    if (UNDER_ADDRESS_SANITIZER || UNDER_THREAD_SANITIZER) GTEST_SKIP() << "the sanitizer has its own allocator";
    TempDir dir;
    std::string square = "300 300\n", ranges = "800 800\n";
    for (int i = 0; i < 300; ++i) square += numbers(300) + "\n";
    for (int i = 0; i < 800; ++i) ranges += numbers(800) + "\n";
    const std::string squarePath = dir.write("square.txt", square);
    const std::string rangesPath = dir.write("ranges.txt", ranges); // 3 MB: read in several ranges
    const std::string brokenPath = dir.write("broken.txt", "2 3\n1 2 3\n4 5\n");
    // A product worth 12 threads, printed in three bands on 12 CPUs: 300 x
    // 1000 times 1000 x 192.
    std::string wide = "300 1000\n", tall = "1000 192\n";
    for (int i = 0; i < 300; ++i) wide += numbers(1000) + "\n";
    for (int i = 0; i < 1000; ++i) tall += numbers(192) + "\n";
    const std::string widePath = dir.write("wide.txt", wide), tallPath = dir.write("tall.txt", tall);
    // Under an emulator a sort of 10 000 takes half a second a run: 2 000 there.
    std::vector<std::string> sortArgs;
    for (size_t i = 0; i < (UNDER_EMULATOR ? 2000 : 10000); ++i)
        sortArgs.push_back(std::to_string(int((i * 7919) % 20001) - 10000));
    const std::vector<TableRun> table = {
        {"add of the example", MATCALC_PATH, {"add", EXAMPLES_DIR "/a.txt", EXAMPLES_DIR "/a.txt"}},
        {"add of a file read in ranges", MATCALC_PATH, {"add", rangesPath, rangesPath}},
        {"mult of 300x300 files", MATCALC_PATH, {"mult", squarePath, squarePath}},
        {"mult printed in bands", MATCALC_PATH, {"mult", widePath, tallPath}, 12},
        {"a format error in the last line", MATCALC_PATH, {"add", EXAMPLES_DIR "/a.txt", brokenPath}},
        {"numsort of 10 000 arguments (2 000 under an emulator)", NUMSORT_PATH, sortArgs},
    };
    const std::string countPath = dir.path("count.txt");
    std::map<std::string, size_t> runs; // by kind of call
    for (const TableRun &run : table) {
        for (unsigned cpus : {1u, run.cpus}) {
            const RunResult clean = runWith(run, cpus, {});
            ASSERT_EQ(clean.signal, 0) << run.label;
            std::map<std::string, long> counts; // calls of each kind in a run that fails none
            for (const Failure &failure : failures) {
                if (!counts.count(failure.call)) {
                    runWith(run, cpus, {{"INJECT_CALL", failure.call}, {"INJECT_COUNT", countPath}});
                    std::ifstream(countPath) >> counts[failure.call];
                }
                const long count = counts[failure.call];
                // Every run allocates: none counted, and the injector was not loaded.
                if (!strcmp(failure.call, "alloc")) {
                    ASSERT_GT(count, 0) << run.label << ": the injector is not in the program";
                }
                for (long n : callsToFail(count)) {
                    const RunResult r = runWith(run, cpus, {{"INJECT_CALL", failure.call}, {"INJECT_AS", failure.as},
                                                            {"INJECT_AT", std::to_string(n)}});
                    ++runs[failure.call];
                    const std::string wrong = judge(failure, run, clean, r);
                    EXPECT_EQ(wrong, "") << run.label << " on " << cpus << " CPUs, " << failure.call << " call " << n
                                         << " of " << count << " failing with " << failure.as;
                }
            }
        }
    }
    for (const auto &[call, count] : runs) printf("%zu runs with a %s call failing\n", count, call.c_str());
}

#else

TEST(InjectedFailures, EveryRunEndsAsItShould) {
    GTEST_SKIP() << "the injector is preloaded into programs that load glibc (not under a sanitizer, or in a "
                    "static build)";
}

#endif

} // namespace
