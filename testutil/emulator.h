// Whether the tests run under a CPU emulator (qemu-user, in a cross build).
// Such a run can't mean anything for some tests: the emulator itself takes
// address space beyond any RLIMIT_AS a test sets, and its peak memory is not
// the program's.
#pragma once

#ifndef UNDER_EMULATOR
#define UNDER_EMULATOR 0
#endif
