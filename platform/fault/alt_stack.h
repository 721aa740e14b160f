// An alternate signal stack for each thread that calls into the library.
#ifndef ZDIAG_PLATFORM_ALT_STACK_H
#define ZDIAG_PLATFORM_ALT_STACK_H

#include <stddef.h>
#include <ucontext.h>

// Code a new thread runs before a sanitizer's own start may have run:
// instrumented code would touch the sanitizer's per-thread state too early.
#define ZDIAG_BEFORE_SANITIZER __attribute__((no_sanitize("address", "thread", "undefined")))

namespace zdiag {

// Large enough for a whole crash report: the symbol look-ups and the stack
// walk run on it after a stack overflow. A name whose demangling could
// recurse past what is left stays mangled (demangle.cpp).
constexpr size_t kAltStackSize = 256 * 1024;

// Set once the calling thread's stack is settled, ours or its own.
extern __thread bool tAltStackReady __attribute__((tls_model("initial-exec")));
void ensureAltStackSlow();

// Gives the calling thread an alternate signal stack unless it has one of
// at least kAltStackSize already; the stack is released when the thread
// ends. Inline: every written log line asks, and after the first call on a
// thread the answer is one load.
inline void ensureAltStack() {
    if (__builtin_expect(!tAltStackReady, 0)) ensureAltStackSlow();
}

// For a thread that has not run anything yet, perhaps not even a
// sanitizer's set-up: the mapping of the stack it was given, for
// releaseAltStack when it ends, or null when it had one or none could be made.
void *installAltStack();
void releaseAltStack(void *mapping);

// The same from inside a signal handler (system calls only), for the
// handler's context `uc`, whose return would otherwise undo it; that stack
// stays mapped after the thread ends.
void ensureAltStackFromSignal(ucontext_t *uc);

}  // namespace zdiag

#endif
