// The symbolised frame walk of a stack report and its symbol search path.
#ifndef ZDIAG_CRASH_FRAME_WALK_H
#define ZDIAG_CRASH_FRAME_WALK_H

#include <stddef.h>

#include "platform/imagehlp/host/imagehlp_api.h"

namespace zdiag {

// Writes the stack walk report of the calling thread from `context` on the
// trace stream: search path (first report only), module list, symbol
// loading, then a table line per frame with its symbol, line, module,
// arguments and stack stretch. Faults inside are caught and told. The
// frames come from `walker`, the provider's StackWalk when null;
// `walkFaulted` says that they replay a walk that a fault ended: that
// fault is told where one inside would be.
void ShowStack(HANDLE thread, const CONTEXT *context, PStackWalk walker = nullptr, bool walkFaulted = false);
int enumAndLoadModuleSymbols(HANDLE process, DWORD processId);

// How much of the executable's file name is its directory for the symbol
// search path: C:\\app\\x.exe and /app/x give their directory, C:\\x.exe gives
// "C:", a name whose only separator comes first gives 0.
size_t executableDirectoryLength(const char *name);

}  // namespace zdiag

#endif
