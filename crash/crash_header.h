// The first lines of a crash report, and where the report went.
#ifndef ZDIAG_CRASH_CRASH_HEADER_H
#define ZDIAG_CRASH_CRASH_HEADER_H

#include <stdio.h>

#include "platform/base/win_types.h"

namespace zdiag {

// Writes, at the top of a crash dump, the lines that say it is a crash
// report: exception code, signal and its code, fault address, the calling
// thread (the one of the exception) with its name, the time in UTC. Remembers
// that the report of this exception goes to `dumpFile`, or, when that is
// null (no dump file could be made), to "standard error". Does nothing
// without an exception record.
void writeCrashHeader(FILE *fp, const EXCEPTION_POINTERS *pointers, const char *dumpFile);

// Where the report of `record` was written; null when none was.
// Async-signal-safe.
const char *crashReportPath(const EXCEPTION_RECORD *record);

// The address a fault concerns: the data address of a memory fault, the
// instruction of another processor fault; false for a signal a process
// sent, which concerns no address. Async-signal-safe.
bool faultAddressOf(const EXCEPTION_RECORD *record, ULONG_PTR *address);

}  // namespace zdiag

#endif
