// What may follow a crash report instead of the exit: the previous fault handler, or a core file.
#ifndef ZDIAG_CRASH_PREVIOUS_HANDLER_H
#define ZDIAG_CRASH_PREVIOUS_HANDLER_H

#include "platform/base/win_types.h"

namespace zdiag {

// Remembers, for each fault signal, whether the action that was in place
// before the library's fault handler (gFaultSignals) belongs to a
// sanitizer's runtime. Runs once that handler is installed, outside any
// signal handler.
void notePreviousHandlers();

// After the report and the fatal message. Puts back, for the record's
// signal, the previous action when it is to be called
// (ZORVAN_DIAG_PREVIOUS_HANDLER=1, or unset and the action is a
// sanitizer's), else the default action when ZORVAN_DIAG_CORE=1, and sends
// the signal again unless the fault recurs by itself; returns true, and the
// caller then returns from the signal handler so that the signal takes that
// action. Returns false when neither applies: the caller exits with -2.
// Async-signal-safe.
bool handOnAfterReport(const EXCEPTION_RECORD *record);

}  // namespace zdiag

#endif
