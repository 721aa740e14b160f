// Fault guards with a deadline: a step of a crash report that takes too long is abandoned as after a fault.
#ifndef ZDIAG_PLATFORM_DEADLINE_GUARD_H
#define ZDIAG_PLATFORM_DEADLINE_GUARD_H

#include <signal.h>

#include <type_traits>
#include <utility>

#include "platform/fault/fault_guard.h"

namespace zdiag {

// Runs fn(arg) under a fault guard (runGuarded) that also ends when
// `milliseconds` have passed: a timer of the calling thread sends it a
// SIGSEGV with a mark of its own, which the fault handler takes back to
// this guard. The step is then abandoned as after a fault (its frames'
// destructors do not run, the lock words it took are let go) and `*late`
// is set. Meant for the crash thread, which has the fault signals open and
// the library's handler for them. Without a timer (the kernel refuses
// one) the step runs without a deadline. Only system calls: safe where
// the crash report runs.
GuardResult runGuardedWithin(unsigned milliseconds, void (*fn)(void *), void *arg, bool *late);

template <class F>
GuardResult guardedWithin(unsigned milliseconds, F &&f, bool *late) {
    std::decay_t<F> fn(std::forward<F>(f));
    return runGuardedWithin(milliseconds, [](void *p) { (*static_cast<std::decay_t<F> *>(p))(); }, &fn, late);
}

// True for a deadline's signal.
bool isDeadlineSignal(int sig, const siginfo_t *info);

// For the fault handler, on a deadline's signal: the guard whose time ran
// out, marked late and no longer armed; null when the signal comes after
// its step ended (it is then ignored).
GuardFrame *takeLateGuard();

}  // namespace zdiag

#endif
