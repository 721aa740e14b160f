// The register lines of a context.
#ifndef ZDIAG_CRASH_REGISTERS_H
#define ZDIAG_CRASH_REGISTERS_H

#include "platform/base/win_types.h"

namespace zdiag {

// Writes the register lines of a context on the trace stream.
void DumpRegisters(const CONTEXT *context);

// The same in a report of the library's, where a secure-execution process
// writes them only into a private file (rawMemoryAllowed), else one line
// that says they were left out.
void ReportRegisters(const CONTEXT *context);

}  // namespace zdiag

#endif
