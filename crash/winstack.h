// The OS-level section of a dump: register lines and the symbolised stack walk report.
#ifndef ZDIAG_CRASH_WINSTACK_H
#define ZDIAG_CRASH_WINSTACK_H

#include <stdio.h>

#include "platform/win_types.h"

namespace zdiag {

// Writes the stack walk report of the calling thread from `context` on the
// trace stream: search path (first report only), module list, symbol
// loading, then a table line per frame with its symbol, line, module,
// arguments and stack stretch. Faults inside are caught and told.
void ShowStack(HANDLE thread, const CONTEXT *context);
int enumAndLoadModuleSymbols(HANDLE process, DWORD processId);

// How much of the executable's file name is its directory for the symbol
// search path: C:\\app\\x.exe and /app/x give their directory, C:\\x.exe gives
// "C:", a name whose only separator comes first gives 0.
size_t executableDirectoryLength(const char *name);

// The register lines of a context.
void DumpRegisters(const CONTEXT *context);

// Registers and stack report of the calling thread (no exception) or of an
// exception's context, on `stream` (standard error for null). 0, or -2 when
// the debug-help binding is not ready or there is no context.
int ZDiagWinDumpStack(FILE *stream, EXCEPTION_POINTERS *exception);

}  // namespace zdiag

#endif
