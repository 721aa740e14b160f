// Checks of what the crashed process sends: the request and the context it points at.
#ifndef ZDIAG_TOOLS_REPORTER_REQUEST_H
#define ZDIAG_TOOLS_REPORTER_REQUEST_H

#include <stddef.h>
#include <stdint.h>

#include "crash/reporter_protocol.h"
#include "platform/cpu/context.h"

namespace zdiag::reporter {

// The request in `bytes` when it is whole and from `hostPid`; false for
// anything else. The words are the host's, and only checked, never trusted.
bool parseRequest(const void *bytes, size_t size, int hostPid, ReporterRequest *request);

// The context record read from the host, when it can be a fault's: both
// register groups, an instruction and a stack pointer. False otherwise.
bool parseContext(const void *bytes, size_t size, CONTEXT *context);

// Where the object's call-frame search table lies in the host: from the
// object's first bytes (`image`, `size` of them, mapped at `base`), its
// program headers; 0 when they do not tell one inside [base, end).
uintptr_t ehFrameHdrOf(const uint8_t *image, size_t size, uintptr_t base, uintptr_t end);

// The object's GNU build id as lower-case hexadecimal, from the notes that
// lie inside its first `size` bytes; false when none does.
bool buildIdOf(const uint8_t *image, size_t size, char *hex, size_t hexSize);

}  // namespace zdiag::reporter

#endif
