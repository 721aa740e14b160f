// The crash report's time limit: a kernel timer that ends a report that takes too long.
#ifndef ZDIAG_PLATFORM_CRASH_TIMER_H
#define ZDIAG_PLATFORM_CRASH_TIMER_H

#include <signal.h>

namespace zdiag {

// (Re)arms the calling thread's crash timer to fire once after `seconds`.
// It is sent to this thread alone, as a SIGSEGV that carries a mark of its
// own, so that no signal of the host's is taken and none of its handlers or
// masks matter: the fault handler sees the mark and calls crashTimerExpired.
// Only system calls: safe in a signal handler. False when the kernel refuses.
bool armCrashTimer(unsigned seconds);

// True for the timer's signal.
bool isCrashTimerSignal(int sig, const siginfo_t *info);

}  // namespace zdiag

#endif
