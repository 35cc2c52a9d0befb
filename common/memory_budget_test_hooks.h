// The planner's hook for the tests, which keep a plan's pages queued while
// they look at the locks and the room. The programs never set it: it is null
// there, and costs the writer a load and a branch.
#pragma once

#include <atomic>

// When set, called by the planner's writer before it faults in the pages of
// a plan.
extern std::atomic<void (*)()> pageWriterHook;
