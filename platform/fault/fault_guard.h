// Fault guards: run a function and learn whether a processor fault or a C++ exception ended it.
#ifndef ZDIAG_PLATFORM_FAULT_GUARD_H
#define ZDIAG_PLATFORM_FAULT_GUARD_H

#include <setjmp.h>
#include <signal.h>
#include <stddef.h>

#include <type_traits>
#include <utility>

#include "platform/base/win_types.h"

namespace zdiag {

enum class GuardOutcome {
    Completed,     // the function returned
    Fault,         // a fault signal ended it; signal, code and address tell which
    CppException,  // a C++ exception left it
};

struct GuardResult {
    GuardOutcome outcome;
    int signal;             // for a fault: the signal
    DWORD exceptionCode;    // for a fault: its exception code
    ULONG_PTR faultAddress; // for a fault: the instruction that faulted
};

// Runs fn(arg) under a guard of the calling thread, with the fault signals
// open. Guards nest: a fault goes to the innermost one. After a fault the
// signal mask is the one of the guard's start; frames between the fault and
// the guard are abandoned without their destructors running, and locks they
// held stay held. After a return, fault signals that were blocked at the
// start are blocked again; other changes fn made to the mask stay.
GuardResult runGuarded(void (*fn)(void *), void *arg);

template <class F>
GuardResult guarded(F &&f) {
    std::decay_t<F> fn(std::forward<F>(f));
    return runGuarded([](void *p) { (*static_cast<std::decay_t<F> *>(p))(); }, &fn);
}

// True inside a guard of the calling thread: its fault signals are open, so
// a read of memory that is not mapped can be caught instead of ending the
// process.
bool insideGuard();

// Inside a guard only: copies as much of `size` bytes at `address` as can be
// read from its start and returns how many bytes that was; the copy stops at
// the first page that cannot be read. No system call unless a page faults.
size_t copyReadablePrefix(const void *address, void *buffer, size_t size);

// The innermost guard of the calling thread, for the fault handler.
struct GuardFrame {
    sigjmp_buf env;   // saved without the signal mask
    GuardFrame *outer;
    GuardResult result;
    sigset_t mask;    // the mask to put back after a fault
    bool maskAtFault; // the handler fills `mask` from the fault's context
};
GuardFrame *innermostGuard();

}  // namespace zdiag

#endif
