// Fault guards: run a function and learn whether a processor fault or a C++ exception ended it.
#ifndef ZDIAG_PLATFORM_FAULT_GUARD_H
#define ZDIAG_PLATFORM_FAULT_GUARD_H

#include <setjmp.h>

#include <type_traits>
#include <utility>

#include "platform/win_types.h"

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

// Runs fn(arg) under a guard of the calling thread. Guards nest: a fault
// goes to the innermost one. After a fault the signal mask is the one of
// the guard's start; frames between the fault and the guard are abandoned
// without their destructors running, and locks they held stay held.
GuardResult runGuarded(void (*fn)(void *), void *arg);

template <class F>
GuardResult guarded(F &&f) {
    std::decay_t<F> fn(std::forward<F>(f));
    return runGuarded([](void *p) { (*static_cast<std::decay_t<F> *>(p))(); }, &fn);
}

// The innermost guard of the calling thread, for the fault handler.
struct GuardFrame {
    sigjmp_buf env;
    GuardFrame *outer;
    GuardResult result;
};
GuardFrame *innermostGuard();

}  // namespace zdiag

#endif
