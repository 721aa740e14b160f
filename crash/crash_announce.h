// The one line on standard error that tells of a crash report.
#ifndef ZDIAG_CRASH_CRASH_ANNOUNCE_H
#define ZDIAG_CRASH_CRASH_ANNOUNCE_H

#include <stddef.h>
#include <time.h>

#include "crash/dump_stream.h"
#include "platform/base/win_types.h"

namespace zdiag {

// Writes to standard error, in one bounded write:
//   zdiag: crash: SIGSEGV (SEGV_MAPERR) at 0x0000000000000010, exception
//   0xc0000005, thread 4242 (worker), 2026-12-23 13:30:01 UTC, report
//   /logs/crash/svc/dump.log
// (on one line; "report standard error" when the report went there,
// "report none" when no report was written; after the path
// " (cut at N bytes, the rest on standard error)" when the file took only
// its first N bytes, and ", M bytes of it lost there" when standard error
// did not take all of the rest either). Async-signal-safe: no stdio, no
// heap, no lock.
void announceCrash(const EXCEPTION_RECORD *record);

// The same line for a fault in a process that shares the memory of the one
// the handler belongs to (a vfork child), which writes no report: "report
// none (process 4243, which shares the memory of process 4242)". Bounded:
// it gives up when standard error takes nothing within a second.
void announceForeignCrash(const EXCEPTION_RECORD *record);

// The line itself, for `record`, the thread `tid` named `threadName`, at
// `now`, with what became of the report when `outcome` is given; returns
// its length (without a terminator). Async-signal-safe.
size_t formatCrashLine(char *line, size_t capacity, const EXCEPTION_RECORD *record, long tid,
                       const char *threadName, time_t now, const ReportOutcome *outcome = nullptr);

}  // namespace zdiag

#endif
