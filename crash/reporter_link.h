// The host's side of the reporter process: starting it, ending it, and handing it the crash.
#ifndef ZDIAG_CRASH_REPORTER_LINK_H
#define ZDIAG_CRASH_REPORTER_LINK_H

#include <stdio.h>

#include "platform/base/win_types.h"

namespace zdiag {

// With ZORVAN_DIAG_REPORTER=1, starts zdiag-reporter (found as the provider
// is) unless this process already has one; otherwise does nothing.
void startReporter();
// Ends this process's reporter; nothing when there is none.
void stopReporter();
// The reporter's process id, 0 when none runs for this process.
int reporterPid();

// On the crash thread: has the reporter write the OS-level section of the
// crash to `out`'s file. False when the report is to be written in-process;
// then, if a reporter was asked for, one line on `out` has said why.
// Async-signal-safe but for the stdio on `out`; never waits longer than
// kReporterAnswerMs.
bool reportFromOutside(FILE *out, const EXCEPTION_POINTERS *exception);

}  // namespace zdiag

#endif
