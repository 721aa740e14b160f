// Alternate signal stacks for every thread: new threads as they start, existing ones on request.
#ifndef ZDIAG_PLATFORM_THREAD_START_H
#define ZDIAG_PLATFORM_THREAD_START_H

#include <signal.h>
#include <ucontext.h>

namespace zdiag {

// Asks every other thread of the process to set up its alternate signal
// stack (a marked SIGSEGV sent to each, which the fault handler answers
// with ensureAltStackFromSignal), and waits a short, bounded time for their
// answers. Threads the library started get theirs as they start: this is
// for threads that began before the library was loaded, or that were made
// without pthread_create.
void coverExistingThreads();

// True for the request of coverExistingThreads; the fault handler then
// calls answerStackRequest instead of treating a fault.
bool isStackRequest(int sig, const siginfo_t *info);
void answerStackRequest(ucontext_t *uc);

}  // namespace zdiag

// The library also defines pthread_create: it passes the call on, and the
// new thread sets up its alternate signal stack before its start routine,
// also when a sanitizer's pthread_create called ours with its own routine.

#endif
