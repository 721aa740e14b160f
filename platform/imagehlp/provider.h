// Shared state of the debug-help provider: the symbol reader, options and the last error.
#ifndef ZDIAG_IMAGEHLP_PROVIDER_H
#define ZDIAG_IMAGEHLP_PROVIDER_H

#include <backtrace.h>

#include "platform/imagehlp_api.h"

#define ZDIAG_PROVIDER_API extern "C" __attribute__((visibility("default")))

namespace zdiag::imagehlp {

// The symbol reader. Made when the provider is loaded; SymInitialize, at
// the start of every report, has it read the objects' symbols and lines,
// and makes it anew when objects have been loaded since, so that the
// look-ups of a report only search memory.
backtrace_state *symbolReader();
void refreshSymbolReader();

// The host's last error, or the provider's own when no host attached.
void setLastError(DWORD error);
DWORD lastError();

// Reads own memory without faulting; false when not all bytes were read.
bool readMemory(uintptr_t address, void *buffer, size_t size);

}  // namespace zdiag::imagehlp

#endif
