// The OS-level section of a dump of every thread: each thread's registers and stack walk report.
#ifndef ZDIAG_CRASH_THREAD_DUMPS_H
#define ZDIAG_CRASH_THREAD_DUMPS_H

#include <stdio.h>

#include "platform/base/win_types.h"

namespace zdiag {

// How long a thread is waited for before it is listed as not answering.
constexpr int kThreadAnswerMs = 1500;

// Makes the other threads walkable: installs the capture signal's handler,
// in which a thread walks its own stack. False when that cannot be done
// (the debug-help binding failed, or the signal belongs to the host).
bool diagWinThreadsInit();
// From now on no thread is asked, and late answers are ignored.
void diagWinThreadsTerm();

// Writes, for every thread of the process one after another, a heading
// with its id and name, then its register lines and its stack walk report
// as ZDiagWinDumpStack writes them for one thread; a thread that does not
// answer in time is listed as such. The calling thread is listed without
// a walk. The exception is not used (same form as ZDiagWinDumpStack). 0,
// or -2 when the debug-help binding is not ready.
int ZDiagWinDumpAllThreads(FILE *stream, EXCEPTION_POINTERS *exception);

}  // namespace zdiag

#endif
