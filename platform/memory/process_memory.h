// Reads of the process's own memory that fail, instead of faulting, on unmapped addresses.
#ifndef ZDIAG_PLATFORM_PROCESS_MEMORY_H
#define ZDIAG_PLATFORM_PROCESS_MEMORY_H

#include <stddef.h>

#include "platform/base/win_types.h"

namespace zdiag {

// Copies `size` bytes at `address` of the current process into `buffer`.
// Succeeds only when every byte could be read; `bytesRead` (may be null)
// tells how many were. ERROR_PARTIAL_COPY when only some, ERROR_NOACCESS
// when none could be read.
BOOL ReadProcessMemory(HANDLE process, const void *address, void *buffer, size_t size,
                       size_t *bytesRead);

// The same for internal callers: true when all bytes were read.
bool readOwnMemory(const void *address, void *buffer, size_t size);

// Reads as much of `size` bytes at `address` as can be read from its start
// and returns how many bytes that was: the read stops at the first page that
// cannot be read (0 when it is the first).
//
// Inside a fault guard of the calling thread these reads copy the bytes
// directly, catching the fault of an unreadable page, and make no system
// call; outside one they ask the kernel.
size_t readOwnMemoryPrefix(const void *address, void *buffer, size_t size);

}  // namespace zdiag

#endif
