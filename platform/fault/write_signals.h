// The signals a failed write raises, kept from ending a crash report.
#ifndef ZDIAG_PLATFORM_WRITE_SIGNALS_H
#define ZDIAG_PLATFORM_WRITE_SIGNALS_H

#include <signal.h>

namespace zdiag {

// The calling thread's mask and what was pending before the block.
struct WriteSignalsBlocked {
    sigset_t previous;
    bool pipeWasPending = false;
    bool sizeWasPending = false;
};

// Blocks SIGPIPE and SIGXFSZ on the calling thread: a write to a pipe
// without a reader then fails with EPIPE, a write past the file size limit
// (RLIMIT_FSIZE) with EFBIG, and neither ends the process. Async-signal-safe.
void blockWriteSignals(WriteSignalsBlocked *saved);

// Takes back the signals the writes raised meanwhile (not those that were
// pending before), so that none of them arrives once the thread goes on,
// and restores the mask. Async-signal-safe.
void restoreWriteSignals(const WriteSignalsBlocked &saved);

// Takes back the raised signals but leaves them blocked: for a signal
// handler that returns, whose return restores the mask it interrupted.
void dropRaisedWriteSignals(const WriteSignalsBlocked &saved);

}  // namespace zdiag

#endif
