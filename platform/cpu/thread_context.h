// Register contexts: the calling thread's own, and a signal's.
#ifndef ZDIAG_PLATFORM_THREAD_CONTEXT_H
#define ZDIAG_PLATFORM_THREAD_CONTEXT_H

#include <signal.h>
#include <ucontext.h>

#include "platform/base/win_types.h"

namespace zdiag {

// The two halves of the capture, in the processor's files: the first, in
// assembly, stores the registers and tail-calls the second. Their mangled
// names are spelt out in the assembly source.
BOOL captureContext(HANDLE thread, CONTEXT *context);
BOOL finishContext(HANDLE thread, CONTEXT *context);

// The registers of the calling thread at the point of this call: the
// instruction pointer is the address the call returns to and the stack
// pointer the one there, so a walk
// from the context starts in the caller. `thread` must name the calling
// thread (ERROR_NOT_SUPPORTED for another one). Every register group is
// filled; ContextFlags is left as the caller set it. Inlined so that no frame
// of ours comes between the caller and the capture.
__attribute__((always_inline)) inline BOOL GetThreadContext(HANDLE thread, CONTEXT *context) {
    return captureContext(thread, context);
}

// The registers of a signal's user context.
void contextFromSignal(const ucontext_t *uc, CONTEXT *context);

constexpr DWORD ERROR_NOT_SUPPORTED = 50;

}  // namespace zdiag

#endif
