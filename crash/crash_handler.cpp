// ZDiagExceptionHandler and the installed filter.
#include "crash/crash_handler.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "crash/binding.h"
#include "platform/fault_guard.h"
#include "platform/fault_handler.h"
#include "zdiag.h"

/* The filter goes first, so that a fault from here on takes the platform's
** default action instead of coming back here. A fault inside the dump ends
** the dump, not the process. */
ZDIAG_API int ZDiagExceptionHandler(void *exceptionPointers) {
    zdiag::SetUnhandledExceptionFilter(nullptr);
    int disposition = getenv("ZORVAN_DIAG_DEFAULT_HANDLER") ? zdiag::EXCEPTION_CONTINUE_SEARCH
                                                            : zdiag::EXCEPTION_EXECUTE_HANDLER;
    zdiag::guarded([exceptionPointers] {
        if (!zdiag::diagWinReady()) return;
        DiagDumpRequest request = {1, 0, exceptionPointers};
        ZDiagDumpStatus(&request);
    });
    return disposition;
}

namespace zdiag {
namespace {

// Set by the first thread that crashes; any other thread that faults while
// it reports waits for the process to end instead of reporting and exiting
// as well.
std::atomic<bool> gCrashing{false};

}  // namespace

/* Runs on the faulting thread, inside the signal handler. The alarm is the
** time limit: a report stuck on a lock the fault left held ends the process
** by SIGALRM instead of hanging it. */
long ZDiagUnhandledExceptionHandler(EXCEPTION_POINTERS *exception) {
    if (gCrashing.exchange(true)) {
        for (;;) pause();
    }
    alarm(kCrashTimeLimitSeconds);
    ZDiagExceptionHandler(exception);
    ZDiagPkgTerm();
    printf("*** FATAL Application Error ***\nExiting ...\n");
    exit(-2);
}

}  // namespace zdiag
