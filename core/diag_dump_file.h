// What becomes of a dump whose dump.log cannot be made or written.
#ifndef ZDIAG_CORE_DIAG_DUMP_FILE_H
#define ZDIAG_CORE_DIAG_DUMP_FILE_H

#include <stdio.h>

namespace zdiag {

// Standard error, for a crash report whose dump.log cannot be made in
// `dumpDir`; said on standard error once per process.
FILE *crashReportFallback(const char *dumpDir);

// True when something written to the dump stream was lost (a full disk).
bool dumpWriteFailed(FILE *fp);

}  // namespace zdiag

#endif
