// ZDiagExceptionHandler and the installed filter.
#include "crash/crash_handler.h"

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "crash/binding.h"
#include "crash/crash_announce.h"
#include "crash/previous_handler.h"
#include "platform/fault/crash_timer.h"
#include "platform/fault/fault_guard.h"
#include "platform/fault/fault_handler.h"
#include "platform/fault/write_signals.h"
#include "platform/process/stdout_flush.h"
#include "platform/sync/crash_mode.h"
#include "util/bounded_write.h"
#include "util/env_value.h"
#include "zdiag.h"

/* The filter goes first, so that a fault from here on takes the platform's
** default action instead of coming back here. A fault inside the dump ends
** the dump, not the process. The dump is written in crash mode: no lock is
** waited for without a bound, and dump.log goes on a stream made ahead of
** time. A host that calls this from a filter of its own and lives on
** leaves crash mode again. */
ZDIAG_API int ZDiagExceptionHandler(void *exceptionPointers) {
    zdiag::SetUnhandledExceptionFilter(nullptr);
    int disposition = zdiag::envValue("ZORVAN_DIAG_DEFAULT_HANDLER") ? zdiag::EXCEPTION_CONTINUE_SEARCH
                                                                   : zdiag::EXCEPTION_EXECUTE_HANDLER;
    bool entered = !zdiag::isCrashThread() && zdiag::enterCrashMode();
    zdiag::WriteSignalsBlocked signals;
    if (entered) zdiag::blockWriteSignals(&signals);
    zdiag::guarded([exceptionPointers] {
        if (!zdiag::diagWinReady()) return;
        DiagDumpRequest request = {1, 0, exceptionPointers};
        ZDiagDumpStatus(&request);
    });
    if (entered) {
        zdiag::restoreWriteSignals(signals);
        zdiag::leaveCrashMode();
    }
    return disposition;
}

namespace zdiag {
namespace {

constexpr char kFatalMessage[] = "*** FATAL Application Error ***\nExiting ...\n";

// The fatal message goes out once, whichever way the process ends.
std::atomic<bool> gFatalWritten{false};

/* write(2) rather than stdout's stream, whose lock another thread may
** hold; after what stdout's buffer holds when its lock is free. */
void writeFatalMessage() {
    if (gFatalWritten.exchange(true)) return;
    writeAfterStdoutBuffer(kFatalMessage, sizeof kFatalMessage - 1);
}

/* The end when the time is up, or when the crash thread faults outside any
** guard: the fatal message and exit -2, without what is left of the report.
** Inside a signal handler, which may have interrupted stdio: no stream. */
[[noreturn]] void endNow() {
    if (!gFatalWritten.exchange(true)) boundedWrite(STDOUT_FILENO, kFatalMessage, sizeof kFatalMessage - 1);
    _exit(-2);
}

/* The timer's signal must reach this thread, whichever signal brought it here. */
void startTimeLimit() {
    setCrashEnd(endNow);
    sigset_t timer;
    sigemptyset(&timer);
    sigaddset(&timer, SIGSEGV);
    pthread_sigmask(SIG_UNBLOCK, &timer, nullptr);
    armCrashTimer(kCrashTimeLimitSeconds);
}

}  // namespace

/* A fault in a process that shares its parent's memory (a vfork child):
** the report, its streams and its locks are the parent's, so only the line
** on standard error, and the exit. */
void endForeignCrash(const EXCEPTION_RECORD *record) {
    announceForeignCrash(record);
    _exit(-2);
}

/* Runs on the faulting thread, inside the signal handler, as these steps. */
long ZDiagUnhandledExceptionHandler(EXCEPTION_POINTERS *exception) {
    // One report per process: a thread that faults while another reports
    // waits for the process to end.
    if (!enterCrashMode()) {
        for (;;) pause();
    }
    // Whatever happens below, the process ends within the time limit.
    startTimeLimit();
    // A write to a pipe without a reader, or past the file size limit,
    // fails instead of ending the process.
    WriteSignalsBlocked signals;
    blockWriteSignals(&signals);

    // ---- Above this line only async-signal-safe work. Below it the report:
    // ---- stdio on the pre-made stream and symbol look-ups, but no heap and
    // ---- no wait without a bound.

    // The crash dump.
    ZDiagExceptionHandler(exception);
    // The line on standard error.
    announceCrash(exception->ExceptionRecord);
    // Package termination.
    ZDiagPkgTerm();
    // The fatal message.
    writeFatalMessage();
    // Handed on, when asked, to the previous handler or the default action,
    // without a signal the report's writes raised.
    bool handedOn = handOnAfterReport(exception->ExceptionRecord);
    dropRaisedWriteSignals(signals);
    if (handedOn) return EXCEPTION_CONTINUE_EXECUTION;
    // Exit through the runtime library, whose exit handlers get a time limit of their own.
    armCrashTimer(kExitTimeLimitSeconds);
    exit(-2);
}

}  // namespace zdiag
