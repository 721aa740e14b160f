// An alternate signal stack for each thread that calls into the library.
#ifndef ZDIAG_PLATFORM_ALT_STACK_H
#define ZDIAG_PLATFORM_ALT_STACK_H

#include <stddef.h>
#include <ucontext.h>

namespace zdiag {

// Large enough for a whole crash report: the symbol look-ups and the stack
// walk run on it after a stack overflow.
constexpr size_t kAltStackSize = 256 * 1024;

// Gives the calling thread an alternate signal stack unless it has one of
// at least kAltStackSize already. Cheap after the first call on a thread;
// the stack is released when the thread ends.
void ensureAltStack();

// The same from inside a signal handler (system calls only), for the
// handler's context `uc`, whose return would otherwise undo it; that stack
// stays mapped after the thread ends.
void ensureAltStackFromSignal(ucontext_t *uc);

}  // namespace zdiag

#endif
