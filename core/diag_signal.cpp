// ZDiagInitSignalHandler: installs the crash handler while output is enabled, or once it is.
#include "core/diag_signal.h"

#include <stdlib.h>

#include <atomic>

#include "core/diag_state.h"
#include "crash/crash_handler.h"
#include "crash/previous_handler.h"
#include "platform/fault/fault_handler.h"
#include "platform/sync/crash_mode.h"
#include "util/env_value.h"

namespace zdiag {
namespace {

// ZDiagInitSignalHandler was called while output was disabled.
std::atomic<bool> gHandlerRequested{false};

bool installWhenEnabled() {
    if (envValue("ZORVAN_DIAG_DEFAULT_HANDLER") != nullptr) return true;
    if (dsv.enabled.load(std::memory_order_relaxed) == 0) return false;
    setForeignProcessEnd(endForeignCrash);
    SetUnhandledExceptionFilter(ZDiagUnhandledExceptionHandler);
    notePreviousHandlers();
    return true;
}

}  // namespace

/* An initialisation inside a crash dump (a host's filter that calls
** ZDiagExceptionHandler first thing) withdraws the request instead: the
** handler, once removed for an exception, is not put back by the library. */
void diagInstallRequestedHandler() {
    if (!gHandlerRequested.load()) return;
    if (crashModeActive() || installWhenEnabled()) gHandlerRequested.store(false);
}

}  // namespace zdiag

/* No library or package test. A call that finds output disabled is not
** lost: a process that relies on automatic initialisation calls this before
** anything has initialised the package, and would otherwise crash without
** a report while the result told it all was well. */
ZDIAG_API int ZDiagInitSignalHandler() {
    if (!zdiag::installWhenEnabled()) zdiag::gHandlerRequested.store(true);
    return 0;
}
