// The one handler of fault signals: fault guards first, then the unhandled-exception filter.
#ifndef ZDIAG_PLATFORM_FAULT_HANDLER_H
#define ZDIAG_PLATFORM_FAULT_HANDLER_H

#include <signal.h>
#include <stddef.h>

#include "platform/win_types.h"

namespace zdiag {

// One signal the fault handler takes: its name, and the action that was in
// place before ours, kept when the handler is installed.
struct FaultSignal {
    int signal;
    const char *name;
    struct sigaction previous;
};

constexpr size_t kFaultSignalCount = 6;

// The signals the fault handler takes, in the order it installs them.
extern FaultSignal gFaultSignals[kFaultSignalCount];

// Installs the handler for every signal of gFaultSignals (SA_SIGINFO,
// SA_ONSTACK) once per process. For a fault it:
//   (a) returns to the innermost fault guard of the faulting thread, if any;
//   (b) else calls the unhandled-exception filter, if one is set and the
//       thread is not already inside it; a filter that returns
//       EXCEPTION_CONTINUE_EXECUTION resumes the faulting code. While one
//       thread runs the filter, a fault on another waits for it first;
//   (c) else puts back the action that was there before the handler and
//       lets the signal take it, as it would have without us.
void installFaultHandler();

constexpr long EXCEPTION_CONTINUE_EXECUTION = -1;

// Sets the filter of (b); null removes it. Returns the previous one. Also
// installs the handler and the caller's alternate signal stack.
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

}  // namespace zdiag

#endif
