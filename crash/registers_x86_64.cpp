// The register lines of an x86-64 context.
#include "crash/registers.h"

#include <stdio.h>

#include "crash/trace_stream.h"
#include "platform/cpu/context_x86_64.h"

namespace zdiag {

/* Each group is written when the flags share any bit with it; every record
** carries the architecture bit, so a filled record shows both groups. */
void DumpRegisters(const CONTEXT *c) {
    FILE *out = traceOut();
    auto hex = [](DWORD64 v) { return static_cast<unsigned long long>(v); };
    if (c->ContextFlags & CONTEXT_INTEGER) {
        fprintf(out, "Rdi = %16.16llX, Rsi = %16.16llX, Rbx = %16.16llX, Rdx = %16.16llX\n", hex(c->Rdi), hex(c->Rsi),
                hex(c->Rbx), hex(c->Rdx));
        fprintf(out,
                "R8 = %16.16llX, R9 = %16.16llX, R10 = %16.16llX, R11 = %16.16llX, R12 = %16.16llX, "
                "R13 = %16.16llX, R14 = %16.16llX, R15 = %16.16llX\n",
                hex(c->R8), hex(c->R9), hex(c->R10), hex(c->R11), hex(c->R12), hex(c->R13), hex(c->R14), hex(c->R15));
        fprintf(out, "Rcx = %16.16llX, Rax = %16.16llX, ", hex(c->Rcx), hex(c->Rax));
    }
    if (c->ContextFlags & CONTEXT_CONTROL) {
        fprintf(out, "Rbp = %16.16llX, Rip = %16.16llX\n", hex(c->Rbp), hex(c->Rip));
        fprintf(out, "SCs = %8.8X, EFl = %8.8X, Rsp = %16.16llX, SSs = %8.8X\n", c->SegCs, c->EFlags, hex(c->Rsp),
                c->SegSs);
    }
    fprintf(out, "\n");
    fflush(out);
}

}  // namespace zdiag
