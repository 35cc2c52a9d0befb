// A line on standard error that says what a long run is doing, as git and
// curl show one: only when standard error is a terminal, only once a run has
// taken a second, updated a few times a second, and erased before anything
// else is written there and before the run ends. Scripts, pipes and files
// never see it.
//
// The phases report their work through progressAdd, which costs a load
// and a branch where no line is shown (and one atomic add where one is).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

enum class ProgressPhase { none, reading, multiplying, writing };

// Starts showing the line, in a thread of its own, when standard error is
// a terminal; otherwise does nothing, and the calls below do nothing either.
void progressStart();

// The run is now in `phase`, which has `total` units of work (bytes, for
// reading; 0 when unknown); `name` is the file read, kept by the caller
// until the next phase.
void progressPhase(ProgressPhase phase, uint64_t total, const char *name = nullptr);

// `units` more of the phase's work are done.
void progressAddShown(uint64_t units);
extern std::atomic<bool> progressShown;
inline void progressAdd(uint64_t units) {
    if (progressShown.load(std::memory_order_relaxed)) progressAddShown(units);
}

// Takes the line off the terminal for good: before a message on standard
// error, and at the end.
void progressErase();

// Takes the line off for good where the results go to the terminal that
// shows it: before the first of them is written while a phase goes on.
void progressBeforeResults();

// Writes the line for `phase` into `line` (room for `room` bytes with the
// terminating NUL, at least 80), no wider than a terminal of 80 columns;
// returns its length.
size_t progressLine(char *line, size_t room, ProgressPhase phase, const char *name, uint64_t done, uint64_t total);
