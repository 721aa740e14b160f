// The x86-64 side of the processor-neutral context functions.
#include "platform/cpu/cpu_context.h"

#include <string.h>

#include "platform/cpu/context_x86_64.h"

namespace zdiag {

static_assert(sizeof(CONTEXT) <= sizeof(ContextStorage) && alignof(CONTEXT) <= alignof(ContextStorage));

const DWORD kImageMachine = IMAGE_FILE_MACHINE_AMD64;
const size_t kContextSize = sizeof(CONTEXT);
const char kPcColumn[] = "RIP-------------";
const char kPcRegisterName[] = "Rip";
const char kFirstRegisterName[] = "Rdi";

DWORD64 contextPc(const CONTEXT *context) { return context->Rip; }
DWORD64 contextSp(const CONTEXT *context) { return context->Rsp; }
DWORD64 contextFp(const CONTEXT *context) { return context->Rbp; }

void contextClearFull(CONTEXT *context) {
    memset(context, 0, sizeof *context);
    context->ContextFlags = CONTEXT_FULL;
}

void contextCopy(CONTEXT *to, const CONTEXT *from) { *to = *from; }

ULONG_PTR signalPc(const ucontext_t *uc) { return static_cast<ULONG_PTR>(uc->uc_mcontext.gregs[REG_RIP]); }
ULONG_PTR signalSp(const ucontext_t *uc) { return static_cast<ULONG_PTR>(uc->uc_mcontext.gregs[REG_RSP]); }

/* The page-fault error code says what the access was: bit 1 a write, bit 4
** an instruction fetch. */
ULONG_PTR signalAccessKind(const ucontext_t *uc) {
    greg_t err = uc->uc_mcontext.gregs[REG_ERR];
    return (err & 0x10) ? 8 : ((err & 0x2) ? 1 : 0);
}

uintptr_t stripCodeAddress(uintptr_t address) { return address; }

}  // namespace zdiag
