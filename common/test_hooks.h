// The thread layer's hooks for the tests, which hold each phase to the
// workers it starts on any machine and catch a waiter that sleeps through an
// advance. The programs never set them: each is 0 or null there, and costs
// the thread layer a load and a branch.
#pragma once

#include <atomic>
#include <cstdint>

#include "workers.h"

// When nonzero, the CPUs that workersFor counts in place of the process's own.
extern std::atomic<unsigned> cpusForTests;

// When set, told the workers of every routine that runWorkers runs, once
// they have started.
extern std::atomic<void (*)(unsigned workers)> workersRanHook;

// When set, told every round that phaseRan is told, with the phase's name as
// the code that runs it gives it.
extern std::atomic<void (*)(const char *phase, unsigned workers, uint64_t shares)> phaseRanHook;

// When set, called by a waiter that is about to sleep where it stands: after
// its last look at the count, and once it has counted itself among the
// sleepers. An advance at either point must still reach it.
enum class WaiterStage { lookedLast, announced };
extern std::atomic<void (*)(GrowingCount &, WaiterStage)> waiterBeforeSleep;
