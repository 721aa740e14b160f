// The x86-64 register contexts: the second half of the calling thread's capture, and a signal's.
#include "platform/cpu/thread_context.h"

#include <stddef.h>

#include "platform/base/last_error.h"
#include "platform/cpu/context_offsets_x86_64.h"
#include "platform/cpu/context_x86_64.h"
#include "platform/process/process.h"

namespace zdiag {

static_assert(offsetof(CONTEXT, EFlags) == ZCTX_EFLAGS);
static_assert(offsetof(CONTEXT, Rax) == ZCTX_RAX);
static_assert(offsetof(CONTEXT, Rcx) == ZCTX_RCX);
static_assert(offsetof(CONTEXT, Rdx) == ZCTX_RDX);
static_assert(offsetof(CONTEXT, Rbx) == ZCTX_RBX);
static_assert(offsetof(CONTEXT, Rsp) == ZCTX_RSP);
static_assert(offsetof(CONTEXT, Rbp) == ZCTX_RBP);
static_assert(offsetof(CONTEXT, Rsi) == ZCTX_RSI);
static_assert(offsetof(CONTEXT, Rdi) == ZCTX_RDI);
static_assert(offsetof(CONTEXT, R8) == ZCTX_R8);
static_assert(offsetof(CONTEXT, R15) == ZCTX_R15);
static_assert(offsetof(CONTEXT, Rip) == ZCTX_RIP);

namespace {

struct Segments {
    WORD cs, ds, es, fs, gs, ss;
};

Segments currentSegments() {
    Segments s;
    __asm__ volatile("mov %%cs, %0" : "=r"(s.cs));
    __asm__ volatile("mov %%ds, %0" : "=r"(s.ds));
    __asm__ volatile("mov %%es, %0" : "=r"(s.es));
    __asm__ volatile("mov %%fs, %0" : "=r"(s.fs));
    __asm__ volatile("mov %%gs, %0" : "=r"(s.gs));
    __asm__ volatile("mov %%ss, %0" : "=r"(s.ss));
    return s;
}

}  // namespace

void contextFromSignal(const ucontext_t *uc, CONTEXT *c) {
    const greg_t *g = uc->uc_mcontext.gregs;
    auto reg = [g](int i) { return static_cast<DWORD64>(g[i]); };
    c->ContextFlags = CONTEXT_FULL;
    c->Rax = reg(REG_RAX);
    c->Rcx = reg(REG_RCX);
    c->Rdx = reg(REG_RDX);
    c->Rbx = reg(REG_RBX);
    c->Rsp = reg(REG_RSP);
    c->Rbp = reg(REG_RBP);
    c->Rsi = reg(REG_RSI);
    c->Rdi = reg(REG_RDI);
    c->R8 = reg(REG_R8);
    c->R9 = reg(REG_R9);
    c->R10 = reg(REG_R10);
    c->R11 = reg(REG_R11);
    c->R12 = reg(REG_R12);
    c->R13 = reg(REG_R13);
    c->R14 = reg(REG_R14);
    c->R15 = reg(REG_R15);
    c->Rip = reg(REG_RIP);
    c->EFlags = static_cast<DWORD>(g[REG_EFL]);
    // The kernel saves cs, gs, fs and ss packed in one word; ds and es are
    // not saved at all and are the same in every user context.
    uint64_t packed = static_cast<uint64_t>(g[REG_CSGSFS]);
    Segments now = currentSegments();
    c->SegCs = static_cast<WORD>(packed & 0xFFFF);
    c->SegGs = static_cast<WORD>((packed >> 16) & 0xFFFF);
    c->SegFs = static_cast<WORD>((packed >> 32) & 0xFFFF);
    c->SegSs = static_cast<WORD>((packed >> 48) & 0xFFFF);
    if (c->SegSs == 0) c->SegSs = now.ss;
    c->SegDs = now.ds;
    c->SegEs = now.es;
}

/* The second half of the capture: checks the arguments and fills the
** segment registers, which the first half leaves alone. */
BOOL finishContext(HANDLE thread, CONTEXT *context) {
    if (context == nullptr) {
        SetLastError(ERROR_NOACCESS);
        return FALSE;
    }
    if (threadIdOfHandle(thread) != GetCurrentThreadId()) {
        SetLastError(ERROR_NOT_SUPPORTED);
        return FALSE;
    }
    Segments s = currentSegments();
    context->SegCs = s.cs;
    context->SegDs = s.ds;
    context->SegEs = s.es;
    context->SegFs = s.fs;
    context->SegGs = s.gs;
    context->SegSs = s.ss;
    return TRUE;
}

}  // namespace zdiag
