// The status dump with a chosen writer of its OS-level section.
#ifndef ZDIAG_CORE_DIAG_DUMP_H
#define ZDIAG_CORE_DIAG_DUMP_H

#include <stdio.h>

#include "platform/base/win_types.h"
#include "zdiag.h"

namespace zdiag {

// Writes the OS-level section of a dump on a stream (ZDiagWinDumpStack
// for one thread, ZDiagWinDumpAllThreads for all).
using OsSectionWriter = int (*)(FILE *stream, EXCEPTION_POINTERS *exception);

// ZDiagDumpStatus, whose OS-level section `osSection` writes; everything
// else (file, announcement, markers, component-level section, results) is
// the same.
int diagDumpStatusWith(DiagDumpRequest *request, OsSectionWriter osSection);

}  // namespace zdiag

#endif
