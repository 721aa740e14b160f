// ZDiagInitSignalHandler: installs the crash handler while output is enabled.
#include <stdlib.h>

#include "core/diag_state.h"
#include "crash/crash_handler.h"
#include "crash/previous_handler.h"
#include "platform/fault/fault_handler.h"

using namespace zdiag;

/* No library or package test: with output disabled nothing is installed. */
ZDIAG_API int ZDiagInitSignalHandler() {
    if (dsv.enabled.load(std::memory_order_relaxed) != 0 && getenv("ZORVAN_DIAG_DEFAULT_HANDLER") == nullptr) {
        zdiag::SetUnhandledExceptionFilter(zdiag::ZDiagUnhandledExceptionHandler);
        zdiag::notePreviousHandlers();
    }
    return 0;
}
