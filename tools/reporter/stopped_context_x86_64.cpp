// The registers of a stopped thread on x86-64.
#include "tools/reporter/stopped_context.h"

#include <string.h>

namespace zdiag::reporter {

// Turns the registers the kernel gives for a stopped x86-64 thread into a CONTEXT.
void contextFromRegs(const user_regs_struct &r, CONTEXT *c) {
    // Clears the fields that have no source below, which would otherwise keep stale bytes.
    memset(c, 0, sizeof *c);
    c->ContextFlags = CONTEXT_FULL;
    // The kernel's fields are 64 bits wide; the casts keep the low 32 of the flags and the low 16
    // of each selector.
    c->EFlags = static_cast<DWORD>(r.eflags);
    c->SegCs = static_cast<WORD>(r.cs);
    c->SegSs = static_cast<WORD>(r.ss);
    c->SegDs = static_cast<WORD>(r.ds);
    c->SegEs = static_cast<WORD>(r.es);
    c->SegFs = static_cast<WORD>(r.fs);
    c->SegGs = static_cast<WORD>(r.gs);
    c->Rax = r.rax, c->Rcx = r.rcx, c->Rdx = r.rdx, c->Rbx = r.rbx;
    c->Rsp = r.rsp, c->Rbp = r.rbp, c->Rsi = r.rsi, c->Rdi = r.rdi;
    c->R8 = r.r8, c->R9 = r.r9, c->R10 = r.r10, c->R11 = r.r11;
    c->R12 = r.r12, c->R13 = r.r13, c->R14 = r.r14, c->R15 = r.r15;
    c->Rip = r.rip;
}

}  // namespace zdiag::reporter
