// The crash handler: the installed filter and the exception handler hosts may call.
#ifndef ZDIAG_CRASH_CRASH_HANDLER_H
#define ZDIAG_CRASH_CRASH_HANDLER_H

#include "platform/base/win_types.h"

namespace zdiag {

// How long a crash report may take before the process is ended anyway, and
// how long the exit after it may take: the host's exit handlers and static
// destructors run there, while its other threads still serve.
constexpr unsigned kCrashTimeLimitSeconds = 60;
constexpr unsigned kExitTimeLimitSeconds = 1;

// The filter ZDiagInitSignalHandler installs: a crash dump, a line on
// standard error, package termination, the fatal message, exit with status
// -2. Returns EXCEPTION_CONTINUE_EXECUTION only when the crash is handed on
// to the previous handler or the default action (handOnAfterReport).
long ZDiagUnhandledExceptionHandler(EXCEPTION_POINTERS *exception);

// The end of a fault in a process that shares the memory of the filter's
// own (setForeignProcessEnd): the crash line on standard error, exit -2.
[[noreturn]] void endForeignCrash(const EXCEPTION_RECORD *record);

}  // namespace zdiag

#endif
