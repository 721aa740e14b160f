// Per-thread fault guards over sigsetjmp/siglongjmp, with the signal mask kept by hand.
#include "platform/fault/fault_guard.h"

#include <pthread.h>
#include <signal.h>
#include <stdint.h>

#include "platform/fault/alt_stack.h"
#include "platform/fault/exception_codes.h"
#include "platform/fault/fault_handler.h"
#include "platform/sync/crash_mode.h"
#include "platform/sync/owner_word.h"

namespace zdiag {
namespace {

// The calling thread's innermost guard; initial-exec so that the fault
// handler can read it without the dynamic loader's help.
__thread GuardFrame *tInnermost __attribute__((tls_model("initial-exec")));

constexpr uintptr_t kPiece = 4096;  // no larger than any page

sigset_t faultSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const FaultSignal &row : gFaultSignals) sigaddset(&set, row.signal);
    return set;
}

/* The fault signals that `mask` blocks; false when it blocks none. */
bool blockedFaultSignals(const sigset_t &mask, sigset_t *blocked) {
    bool any = false;
    sigemptyset(blocked);
    for (const FaultSignal &row : gFaultSignals) {
        if (sigismember(&mask, row.signal) != 1) continue;
        sigaddset(blocked, row.signal);
        any = true;
    }
    return any;
}

/* Byte by byte through a volatile pointer, so that the compiler makes no
** library call of it; the sanitizers, which would object to reading other
** frames' poisoned bytes or another thread's stack, are told to look away.
** `done` grows by whole pieces, which never cross a page. */
__attribute__((no_sanitize("address", "thread", "undefined"), noinline)) void copyPieces(
    uintptr_t from, unsigned char *to, size_t size, volatile size_t *done) {
    while (*done < size) {
        size_t at = *done;
        size_t room = static_cast<size_t>(kPiece - (from + at) % kPiece);
        size_t n = size - at < room ? size - at : room;
        const volatile unsigned char *p = reinterpret_cast<const volatile unsigned char *>(from + at);
        for (size_t i = 0; i < n; i++) to[at + i] = p[i];
        *done = at + n;
    }
}

}  // namespace

GuardFrame *innermostGuard() { return tInnermost; }

bool insideGuard() { return tInnermost != nullptr; }

/* The frame lives in this function's stack, which stays alive for the whole
** run of fn: that is what siglongjmp needs. sigsetjmp keeps no mask, which
** would cost a system call at every guard: the one call here both learns
** the mask and opens the fault signals, and only a fault or a mask that
** blocked one of them costs another. */
GuardResult runGuarded(void (*fn)(void *), void *arg) {
    installFaultHandler();
    // The crash thread is in its handler already; a stack made now would
    // need the heap for its release.
    if (!isCrashThread()) ensureAltStack();
    GuardFrame frame;
    frame.outer = tInnermost;
    frame.result = GuardResult{GuardOutcome::Completed, 0, 0, 0};
    frame.maskAtFault = false;
    // Inside a fault handler its signal is blocked, and a fault of a blocked
    // signal would end the process at once.
    sigset_t faults = faultSignals();
    pthread_sigmask(SIG_UNBLOCK, &faults, &frame.mask);
    // Look-ups that fn abandons leave their lock words to be let go here.
    unsigned held = imagehlp::heldWordsMark();
    if (sigsetjmp(frame.env, 0) == 0) {
        tInnermost = &frame;
        try {
            fn(arg);
        } catch (...) {
            frame.result.outcome = GuardOutcome::CppException;
            imagehlp::heldWordsAbandoned(held);
        }
        tInnermost = frame.outer;
        sigset_t reblock;
        if (blockedFaultSignals(frame.mask, &reblock)) pthread_sigmask(SIG_BLOCK, &reblock, nullptr);
    } else {
        // The handler's jump left its own mask in force.
        tInnermost = frame.outer;
        imagehlp::heldWordsAbandoned(held);
        pthread_sigmask(SIG_SETMASK, &frame.mask, nullptr);
    }
    return frame.result;
}

/* A guard of its own that touches no mask: the copy leaves the mask alone,
** so the mask at a fault, which the handler takes from the fault's context,
** is the one of the start. */
size_t copyReadablePrefix(const void *address, void *buffer, size_t size) {
    GuardFrame frame;
    frame.outer = tInnermost;
    frame.result = GuardResult{GuardOutcome::Completed, 0, 0, 0};
    frame.maskAtFault = true;
    volatile size_t done = 0;
    if (sigsetjmp(frame.env, 0) == 0) {
        tInnermost = &frame;
        copyPieces(reinterpret_cast<uintptr_t>(address), static_cast<unsigned char *>(buffer), size, &done);
        tInnermost = frame.outer;
    } else {
        tInnermost = frame.outer;
        pthread_sigmask(SIG_SETMASK, &frame.mask, nullptr);
    }
    return done;
}

}  // namespace zdiag
