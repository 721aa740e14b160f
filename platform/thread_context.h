// Register contexts: the calling thread's own, and a signal's.
#ifndef ZDIAG_PLATFORM_THREAD_CONTEXT_H
#define ZDIAG_PLATFORM_THREAD_CONTEXT_H

#include <signal.h>
#include <ucontext.h>

#include "platform/win_types.h"

extern "C" zdiag::BOOL zdiag_capture_context(zdiag::HANDLE thread, zdiag::CONTEXT *context);

namespace zdiag {

// The registers of the calling thread at the point of this call: Rip is
// the address the call returns to and Rsp the stack pointer there, so a walk
// from the context starts in the caller. `thread` must name the calling
// thread (ERROR_NOT_SUPPORTED for another one). Every register group is
// filled; ContextFlags is left as the caller set it. Inlined so that no frame
// of ours comes between the caller and the capture.
__attribute__((always_inline)) inline BOOL GetThreadContext(HANDLE thread, CONTEXT *context) {
    return zdiag_capture_context(thread, context);
}

// The registers of a signal's user context.
void contextFromSignal(const ucontext_t *uc, CONTEXT *context);

constexpr DWORD ERROR_NOT_SUPPORTED = 50;

}  // namespace zdiag

#endif
