/*
 * Runs a program in a forked child and gathers its output, its exit status or signal, and its peak
 * memory. The child puts its pipe ends or the opened files on descriptors 0 to 2, applies the
 * limits asked for and then execs. Meanwhile the parent closes its copies of the child's ends and
 * pumps the pipes until both outputs reach their end, and only then waits for the child.
 */
#include "run_program.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "platform/system.h"
#include "small_file.h"

namespace {

// The -1 left behind marks the descriptor as done: poll skips negative entries, and pump's loop
// ends once all three are negative.
void closeFd(int &fd) {
    if (fd >= 0) close(fd);
    fd = -1;
}

// Feeds the child's standard input and drains its two output pipes together,
// so that neither side blocks on a full pipe.
void pump(int inFd, const std::string &input, int outFd, int errFd, RunResult &result) {
    size_t written = 0;
    if (input.empty()) closeFd(inFd);
    while (inFd >= 0 || outFd >= 0 || errFd >= 0) {
        pollfd fds[3] = {{inFd, POLLOUT, 0}, {outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        if (poll(fds, 3, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("poll failed");
        }
        if (inFd >= 0 && fds[0].revents) {
            ssize_t n = write(inFd, input.data() + written, input.size() - written);
            if (n > 0) written += size_t(n);
            // A failed write, as when the child has closed its input, ends the feeding but not the
            // draining of its output.
            if (n < 0 || written == input.size()) closeFd(inFd);
        }
        int *outs[2] = {&outFd, &errFd};
        std::string *sinks[2] = {&result.out, &result.err};
        for (int i = 0; i < 2; ++i) {
            // Any event will do, not just POLLIN: a pipe whose writers are gone may report POLLHUP
            // alone, and only the read that returns 0 gets it closed.
            if (*outs[i] < 0 || !fds[i + 1].revents) continue;
            char buffer[65536];
            ssize_t n = read(*outs[i], buffer, sizeof buffer);
            if (n > 0) sinks[i]->append(buffer, size_t(n));
            else if (n == 0 || errno != EINTR) closeFd(*outs[i]);
        }
    }
}

// VmRSS of /proc/self/status, in KiB; 0 where there is none.
long residentKiB() {
    char status[8192];
    long kib = 0;
    if (!readSmallFile("/proc/self/status", status, sizeof status)) return 0;
    // The leading newline matches the name only at the start of a line; line + 1 steps over it.
    const char *line = strstr(status, "\nVmRSS:");
    return line && sscanf(line + 1, "VmRSS: %ld kB", &kib) == 1 ? kib : 0;
}

} // namespace

// The emulator's command is split at white space and goes first: "emu -x" gives {emu, -x,
// program}.
std::vector<std::string> commandFor(const std::string &program) {
    std::vector<std::string> words;
#if defined(PROGRAM_EMULATOR)
    std::istringstream emulator(PROGRAM_EMULATOR);
    for (std::string word; emulator >> word;) words.push_back(word);
#endif
    words.push_back(program);
    return words;
}

RunResult runProgram(const std::string &program, const std::vector<std::string> &args,
                     const RunOptions &options) {
    int in[2], out[2], err[2];
    if (!makePipeClosedOnExec(in) || !makePipeClosedOnExec(out) || !makePipeClosedOnExec(err)) throw std::runtime_error("pipe failed");

    std::vector<std::string> command = commandFor(program);
    std::vector<char *> argv;
    // argv points into command and args, so both must stay unchanged until the exec.
    for (std::string &word : command) argv.push_back(word.data());
    for (const std::string &arg : args) argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);

    int outFile = -1;
    if (!options.stdoutPath.empty()) {
        outFile = open(options.stdoutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // The second try neither creates nor truncates, for an existing path that refuses the
        // first but can be written.
        if (outFile < 0) outFile = open(options.stdoutPath.c_str(), O_WRONLY | O_CLOEXEC);
        if (outFile < 0) throw std::runtime_error("cannot open " + options.stdoutPath);
    }

    int inFile = -1;
    if (!options.stdinPath.empty()) {
        inFile = open(options.stdinPath.c_str(), O_RDONLY | O_CLOEXEC);
        if (inFile < 0) throw std::runtime_error("cannot open " + options.stdinPath);
    }

    // Taken before the fork, as the child starts out with a copy of this process's memory.
    const long parentKiB = residentKiB();
    pid_t child = fork();
    if (child < 0) throw std::runtime_error("fork failed");
    if (child == 0) {
        // The copies dup2 makes stay open across exec, while the close-on-exec originals go away.
        dup2(inFile >= 0 ? inFile : in[0], 0);
        dup2(outFile >= 0 ? outFile : out[1], 1);
        dup2(err[1], 2);
        if (options.addressLimit) {
            rlimit limit{options.addressLimit, options.addressLimit};
            setrlimit(RLIMIT_AS, &limit);
        }
        if (options.stackLimit) {
            rlimit limit{options.stackLimit, options.stackLimit};
            setrlimit(RLIMIT_STACK, &limit);
        }
        // Status 126 means that the set-up failed before the exec, 127 that the exec itself did.
        if (options.oneCpu && !keepToFirstCpu()) _exit(126);
        if (!options.cgroupProcs.empty()) {
            int procs = open(options.cgroupProcs.c_str(), O_WRONLY);
            char pid[32];
            const int length = snprintf(pid, sizeof pid, "%d\n", int(getpid()));
            if (procs < 0 || write(procs, pid, size_t(length)) != length) _exit(126);
            close(procs);
        }
        for (const auto &[name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
        if (options.secondsLimit) alarm(options.secondsLimit); // kept across exec
        // An ignored signal stays ignored across exec, so the default is put back for the program.
        signal(SIGPIPE, SIG_DFL);
        execvp(argv[0], argv.data()); // the emulator, if any, is found on PATH
        _exit(127);
    }
    close(in[0]);
    // While the parent held this write end, pump would never see the end of the output.
    close(out[1]);
    close(err[1]);
    if (outFile >= 0) close(outFile);
    if (inFile >= 0) close(inFile);

    // The parent keeps writing to a child that may stop reading.
    void (*previous)(int) = signal(SIGPIPE, SIG_IGN);
    RunResult result;
    result.parentKiB = parentKiB;
    pump(in[1], options.stdinText, out[0], err[0], result);
    signal(SIGPIPE, previous);

    int status = 0;
    rusage usage{};
    while (wait4(child, &status, 0, &usage) < 0 && errno == EINTR) {
    }
    // ru_maxrss times its unit gives bytes; with a unit of 1024 the KiB equal the raw figure.
    result.peakKiB = long(usage.ru_maxrss) * maxResidentUnit / 1024;
    if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
    return result;
}
