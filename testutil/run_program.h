// Runs a built program as a child process and captures what it did.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct RunResult {
    int status = -1;     // exit status, or -1 when the child did not exit normally
    int signal = 0;      // terminating signal, 0 when it exited
    long peakKiB = 0;    // the child's peak resident memory
    // This process's resident memory when it started the child, on Linux
    // (0 elsewhere): the child's peak is at least that there, since a fork
    // counts the parent's pages as the child's and exec keeps the peak of
    // the image it replaces. A peak below it can't be seen.
    long parentKiB = 0;
    std::string out;     // everything written to standard output
    std::string err;     // everything written to standard error
};

struct RunOptions {
    std::string stdinText;          // fed to standard input
    std::string stdinPath;          // when set, standard input comes from this file instead
    std::string stdoutPath;         // when set, standard output goes to this file instead
    unsigned long addressLimit = 0; // RLIMIT_AS for the child in bytes, 0 for none
    unsigned long stackLimit = 0;   // RLIMIT_STACK for the child in bytes, 0 for none
    bool oneCpu = false;            // the child runs on the first CPU it may use (where cpuMasksExist)
    std::vector<std::pair<std::string, std::string>> environment; // set in the child's environment
    unsigned secondsLimit = 0;      // the child gets SIGALRM after this many seconds, 0 for never
    std::string cgroupProcs;        // when set, the child joins this cgroup.procs first (exit 126 if it can't)
};

RunResult runProgram(const std::string &program, const std::vector<std::string> &args,
                     const RunOptions &options = {});

// The words that start `program`: under an emulator (a cross build's tests),
// the emulator's first.
std::vector<std::string> commandFor(const std::string &program);
