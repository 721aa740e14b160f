// The aarch64 register contexts: the second half of the calling thread's capture, and a signal's.
#include "platform/cpu/thread_context.h"

#include <stddef.h>

#include "platform/base/last_error.h"
#include "platform/cpu/context_aarch64.h"
#include "platform/cpu/context_offsets_aarch64.h"
#include "platform/process/process.h"

namespace zdiag {

static_assert(offsetof(CONTEXT, Cpsr) == ZCTX_CPSR);
static_assert(offsetof(CONTEXT, X) == ZCTX_X0);
static_assert(offsetof(CONTEXT, Fp) == ZCTX_FP);
static_assert(offsetof(CONTEXT, Lr) == ZCTX_LR);
static_assert(offsetof(CONTEXT, Sp) == ZCTX_SP);
static_assert(offsetof(CONTEXT, Pc) == ZCTX_PC);

void contextFromSignal(const ucontext_t *uc, CONTEXT *c) {
    const mcontext_t &m = uc->uc_mcontext;
    c->ContextFlags = CONTEXT_FULL;
    for (int i = 0; i < 29; i++) c->X[i] = m.regs[i];
    c->Fp = m.regs[29];
    c->Lr = m.regs[30];
    c->Sp = m.sp;
    c->Pc = m.pc;
    // The processor state is a 64-bit word whose defined bits fit in 32.
    c->Cpsr = static_cast<DWORD>(m.pstate);
}

/* The second half of the capture: checks the arguments; the first half
** filled every register. */
BOOL finishContext(HANDLE thread, CONTEXT *context) {
    if (context == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (threadIdOfHandle(thread) != GetCurrentThreadId()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    return TRUE;
}

}  // namespace zdiag
