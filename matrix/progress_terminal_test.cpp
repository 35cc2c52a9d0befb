// matcalc's progress line: what a terminal shows of a long run (one whose
// input arrives over more than a second) against what a pipe gets.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "emulator.h"
#include "progress.h"
#include "run_program.h"
#include "temp_dir.h"

namespace {

// What the terminal's last line holds once `text` is written to it: a
// carriage return goes back to its start, a line feed to a new line.
std::string lastScreenLine(const std::string &text) {
    std::string line;
    size_t column = 0;
    for (char ch : text) {
        if (ch == '\n') {
            line.clear();
            column = 0;
        } else if (ch == '\r') {
            column = 0;
        } else {
            if (column < line.size())
                line[column] = ch;
            else
                line += ch;
            ++column;
        }
    }
    return line.substr(0, line.find_last_not_of(' ') + 1);
}

struct SlowRun {
    int status = -1;
    std::string err, out;
};

// Runs matcalc transpose on its standard input, fed in two parts, with
// standard error on a terminal (a pseudo-terminal whose other side this
// reads) or on a pipe. On the terminal the second part follows once the line
// is there (or after 30 s, for a test that then fails), however slowly the
// program starts; on the pipe, after 1.5 s, past the second a line waits.
SlowRun transposeSlowly(bool onTerminal) {
    const std::string first = "2 3\n1 2 3\n", rest = "4 5 6\n";
    TempDir dir;
    const std::string outPath = dir.path("out.txt");
    int input[2], errPipe[2] = {-1, -1};
    EXPECT_EQ(pipe(input), 0);
    int terminal = -1;
    std::string follower;
    if (onTerminal) {
        terminal = posix_openpt(O_RDWR | O_NOCTTY);
        EXPECT_GE(terminal, 0);
        EXPECT_EQ(grantpt(terminal), 0);
        EXPECT_EQ(unlockpt(terminal), 0);
        follower = ptsname(terminal);
    } else {
        EXPECT_EQ(pipe(errPipe), 0);
    }
    pid_t child = fork();
    if (child == 0) {
        int err = onTerminal ? open(follower.c_str(), O_RDWR | O_NOCTTY) : errPipe[1];
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (err < 0 || out < 0) _exit(127);
        dup2(input[0], 0);
        dup2(out, 1);
        dup2(err, 2);
        close(input[1]);
        std::vector<std::string> command = commandFor(MATCALC_PATH);
        command.insert(command.end(), {"transpose", "/dev/stdin"});
        std::vector<char *> argv;
        for (std::string &word : command) argv.push_back(word.data());
        argv.push_back(nullptr);
#if defined(INJECT_LIBRARY)
        // Under macOS's limits, as the injector imposes them (for the
        // emulated program alone under an emulator).
        if (UNDER_EMULATOR)
            setenv("QEMU_SET_ENV", "LD_PRELOAD=" INJECT_LIBRARY ",INJECT_LIMITS=macos", 1);
        else
            setenv("LD_PRELOAD", INJECT_LIBRARY, 1), setenv("INJECT_LIMITS", "macos", 1);
#endif
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(input[0]);
    if (!onTerminal) close(errPipe[1]);
    const int reading = onTerminal ? terminal : errPipe[0];
    // A child that is gone makes a write fail, not end the test.
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
    SlowRun run;
    char buffer[4096];
    (void)!write(input[1], first.data(), first.size());
    if (onTerminal) {
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (run.err.find("matcalc: reading") == std::string::npos && std::chrono::steady_clock::now() < giveUp) {
            pollfd ready{reading, POLLIN, 0};
            if (poll(&ready, 1, 100) <= 0) continue;
            const ssize_t n = read(reading, buffer, sizeof buffer);
            if (n > 0) run.err.append(buffer, size_t(n));
            if (n < 0 && errno != EINTR) break;
        }
    } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    }
    (void)!write(input[1], rest.data(), rest.size());
    close(input[1]);
    int status = 0;
    waitpid(child, &status, 0);
    signal(SIGPIPE, previous);
    // The rest it wrote is all there: a few hundred bytes, which a pipe or a
    // terminal holds. A terminal's side says EIO once it has given them all.
    fcntl(reading, F_SETFL, fcntl(reading, F_GETFL) | O_NONBLOCK);
    for (ssize_t n; (n = read(reading, buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        run.err.append(buffer, size_t(n));
    }
    close(reading);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = readWholeFile(outPath);
    return run;
}

const char *const transposed = "3 2\n1 4 \n2 5 \n3 6 \n";

TEST(ProgressLine, ATerminalSeesTheLineWhileTheRunIsLongAndAClearScreenAfter) {
    const SlowRun run = transposeSlowly(true);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, transposed);
    EXPECT_NE(run.err.find("\rmatcalc: reading /dev/stdin: 10 B"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find('\n'), std::string::npos) << run.err;
    EXPECT_EQ(lastScreenLine(run.err), "") << run.err;
}

TEST(ProgressLine, APipeSeesNothing) {
    const SlowRun run = transposeSlowly(false);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, transposed);
    EXPECT_EQ(run.err, "");
}

} // namespace
