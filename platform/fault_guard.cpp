// Per-thread fault guards over sigsetjmp/siglongjmp.
#include "platform/fault_guard.h"

#include <pthread.h>
#include <signal.h>

#include "platform/alt_stack.h"
#include "platform/crash_mode.h"
#include "platform/exception_codes.h"
#include "platform/fault_handler.h"

namespace zdiag {
namespace {

// The calling thread's innermost guard; initial-exec so that the fault
// handler can read it without the dynamic loader's help.
__thread GuardFrame *tInnermost __attribute__((tls_model("initial-exec")));

}  // namespace

GuardFrame *innermostGuard() { return tInnermost; }

/* The frame lives in this function's stack, which stays alive for the whole
** run of fn: that is what siglongjmp needs. */
GuardResult runGuarded(void (*fn)(void *), void *arg) {
    installFaultHandler();
    // The crash thread is in its handler already; a stack made now would
    // need the heap for its release.
    if (!isCrashThread()) ensureAltStack();
    GuardFrame frame;
    frame.outer = tInnermost;
    frame.result = GuardResult{GuardOutcome::Completed, 0, 0, 0};
    tInnermost = &frame;
    if (sigsetjmp(frame.env, 1) == 0) {
        // Inside a fault handler its signal is blocked, and a fault of a
        // blocked signal would end the process at once: the guarded code
        // runs with the fault signals open. The jump back restores the mask
        // that sigsetjmp saved; a normal return restores it here.
        sigset_t faults, saved;
        sigemptyset(&faults);
        for (const FaultSignal &row : gFaultSignals) sigaddset(&faults, row.signal);
        pthread_sigmask(SIG_UNBLOCK, &faults, &saved);
        try {
            fn(arg);
        } catch (...) {
            frame.result.outcome = GuardOutcome::CppException;
        }
        pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    }
    // Reached normally or by the handler's jump, which filled frame.result.
    tInnermost = frame.outer;
    return frame.result;
}

}  // namespace zdiag
