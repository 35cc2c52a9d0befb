// How much memory this process may still take, and its large blocks planned
// against that before their pages are touched.
//
// Under a memory cgroup (a container's limit: docker run -m, Kubernetes,
// systemd's MemoryMax=) an allocation never fails; Linux kills the process
// once it touches more pages than the limit leaves. Planned here, a block
// that can't fit is refused as an allocation that fails, so the program ends
// with its own message, or goes on with fewer workers and smaller buffers.
//
// Several of our runs may share one limit. Each block is planned against
// what the limits leave at that moment, and its pages are charged before
// another run plans: runs in the same cgroups take turns on a lock of their
// cgroups' directories, and a run charges what it planned while it holds the
// lock. What other programs take can't be planned for.
#pragma once

#include <cstddef>
#include <cstdint>

#include "memory_left.h"

// What the large blocks may take in all, of `left` bytes left: all but a
// margin for what is not planned (the program, the threads' stacks, small
// blocks, the tables that map the pages): 16 MiB, and 1/64 of `left` more.
uint64_t memoryBudgetOf(uint64_t left);

// Whose pages a plan is for: a block of the process's, whose pages it writes
// whole; a buffer of the process's, whose text may fill only its first pages;
// or a file's that stays in memory (output written to tmpfs), which outlives
// the process and is never given back.
enum class PagesOf { block, buffer, file };

// Plans `bytes` more and calls charge(context, now), which takes the memory;
// where `now` is true the process is under a limit, and charge must also
// write the pages, since other runs wait for them to be charged. False, with
// nothing planned and charge not called, when the bytes don't fit; also when
// charge returns false, which gives them back. Under a limit a plan of a
// file's pages, or of a MiB or more, is held against what the limits leave
// at that moment, less a reserve of 24 MiB for each other run of the same
// program in the cgroup (for what that takes unplanned or leaves unwritten).
// Where others there hold memory that would make room, and no other run of
// the program started before this one, the plan waits a moment for it: a run
// that has just ended takes some milliseconds to give its pages back, and of
// runs refused at once the others end and give theirs. Smaller plans of the
// process's pages are counted but not checked, up to 4 MiB of them in all,
// and the first 8 MiB of buffers are left for their text to write. Every
// byte planned for the process is given back with giveBackMemory.
using MemoryCharge = bool (*)(void *context, bool now);
bool takeMemoryFor(size_t bytes, PagesOf pages, MemoryCharge charge, void *context);

template <class Charge> bool takeMemory(size_t bytes, PagesOf pages, const Charge &charge) {
    return takeMemoryFor(
        bytes, pages, [](void *context, bool now) { return (*static_cast<const Charge *>(context))(now); },
        const_cast<Charge *>(&charge));
}

void giveBackMemory(size_t bytes);

// What a plan of a MiB or more would be granted now: noMemoryLimit without a limit.
uint64_t memoryRoom();

// Whether the process's cgroups set it a memory limit (read once).
bool underMemoryLimit();
