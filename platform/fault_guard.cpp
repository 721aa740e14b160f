// Per-thread fault guards over sigsetjmp/siglongjmp.
#include "platform/fault_guard.h"

#include "platform/alt_stack.h"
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
    ensureAltStack();
    GuardFrame frame;
    frame.outer = tInnermost;
    frame.result = GuardResult{GuardOutcome::Completed, 0, 0, 0};
    tInnermost = &frame;
    if (sigsetjmp(frame.env, 1) == 0) {
        try {
            fn(arg);
        } catch (...) {
            frame.result.outcome = GuardOutcome::CppException;
        }
    }
    // Reached normally or by the handler's jump, which filled frame.result.
    tInnermost = frame.outer;
    return frame.result;
}

}  // namespace zdiag
