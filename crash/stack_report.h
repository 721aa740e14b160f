// The OS-level section of a dump: register lines and the stack walk report.
#ifndef ZDIAG_CRASH_STACK_REPORT_H
#define ZDIAG_CRASH_STACK_REPORT_H

#include <stdio.h>

#include "platform/base/win_types.h"

namespace zdiag {

// Registers and stack report of the calling thread (no exception) or of an
// exception's context, on `stream` (standard error for null). 0, or -2 when
// the debug-help binding is not ready or there is no context.
int ZDiagWinDumpStack(FILE *stream, EXCEPTION_POINTERS *exception);

}  // namespace zdiag

#endif
