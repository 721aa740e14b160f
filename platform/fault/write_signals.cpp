// Blocking SIGPIPE and SIGXFSZ around a crash report's writes.
#include "platform/fault/write_signals.h"

#include <pthread.h>
#include <time.h>

namespace zdiag {
namespace {

void writeSignals(sigset_t *set) {
    sigemptyset(set);
    sigaddset(set, SIGPIPE);
    sigaddset(set, SIGXFSZ);
}

/* sigtimedwait with a zero timeout takes a pending signal without waiting. */
void take(int sig) {
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    struct timespec none = {0, 0};
    while (sigtimedwait(&one, nullptr, &none) == sig) {
    }
}

}  // namespace

void blockWriteSignals(WriteSignalsBlocked *saved) {
    sigset_t pending;
    sigemptyset(&pending);
    sigpending(&pending);
    saved->pipeWasPending = sigismember(&pending, SIGPIPE) == 1;
    saved->sizeWasPending = sigismember(&pending, SIGXFSZ) == 1;
    sigset_t set;
    writeSignals(&set);
    pthread_sigmask(SIG_BLOCK, &set, &saved->previous);
}

void dropRaisedWriteSignals(const WriteSignalsBlocked &saved) {
    if (!saved.pipeWasPending) take(SIGPIPE);
    if (!saved.sizeWasPending) take(SIGXFSZ);
}

void restoreWriteSignals(const WriteSignalsBlocked &saved) {
    dropRaisedWriteSignals(saved);
    pthread_sigmask(SIG_SETMASK, &saved.previous, nullptr);
}

}  // namespace zdiag
