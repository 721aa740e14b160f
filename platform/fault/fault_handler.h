// The one handler of fault signals: fault guards first, then the unhandled-exception filter.
#ifndef ZDIAG_PLATFORM_FAULT_HANDLER_H
#define ZDIAG_PLATFORM_FAULT_HANDLER_H

#include <signal.h>
#include <stddef.h>

#include "platform/base/win_types.h"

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
// SA_ONSTACK, SA_RESTART) once per process. For a signal it:
//   (0) in a process other than the one it was installed in, that no fork
//       handler made ready (a vfork child, which shares the memory of its
//       parent), changes nothing shared: with a filter set it calls the
//       foreign-process end, which must not return; else as (e);
//   (a) answers the library's own marked SIGSEGVs: a thread's request for
//       its alternate stack (thread_start.h), the crash timer
//       (crash_timer.h), which calls the crash end, and a deadline's timer
//       (deadline_guard.h), which returns to the guard whose time ran out;
//       and has the repair mend a SIGBUS past the end of a file it mapped,
//       which then returns to the read;
//   (b) returns to the innermost fault guard of the thread, if any, for a
//       processor fault (raised by the kernel for an instruction), and for
//       any fault signal (abort included) of the thread writing a crash
//       report (crash_mode.h);
//   (c) else calls the unhandled-exception filter, if one is set and the
//       thread is not already inside it; a filter that returns
//       EXCEPTION_CONTINUE_EXECUTION resumes the faulting code. While one
//       thread runs the filter, a fault on another waits for it first;
//   (d) else, for a fault inside the filter of the thread writing a crash
//       report, calls the crash end, so that the report's process ends as
//       the report's filter would end it;
//   (e) else puts back the action that was there before the handler and
//       lets the signal take it, as it would have without us.
void installFaultHandler();

constexpr long EXCEPTION_CONTINUE_EXECUTION = -1;

// Sets the filter of (c); null removes it. Returns the previous one. Setting
// one also installs the handler, the caller's alternate signal stack and,
// the first time, those of the other threads (coverExistingThreads).
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter);

// The crash end of (a) and (d): must not return. Set by the crash handler.
void setCrashEnd(void (*end)());

// The repair of (a): true when it mended the mapping at the address of a
// SIGBUS. Set while the debug-help provider, whose mappings it knows, is loaded.
void setFaultRepair(bool (*repair)(const void *address));

// The foreign-process end of (0), given the fault's record: it may write and
// exit, but must not touch memory it did not make on its own stack.
void setForeignProcessEnd(void (*end)(const EXCEPTION_RECORD *record));

}  // namespace zdiag

#endif
