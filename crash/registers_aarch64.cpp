// The register lines of an aarch64 context.
#include "crash/registers.h"

#include <stdio.h>

#include "crash/trace_stream.h"
#include "platform/cpu/context_aarch64.h"

namespace zdiag {

/* Each group is written when the flags share any bit with it; every record
** carries the architecture bit, so a filled record shows both groups. */
void DumpRegisters(const CONTEXT *c) {
    FILE *out = traceOut();
    auto hex = [](DWORD64 v) { return static_cast<unsigned long long>(v); };
    if (c->ContextFlags & CONTEXT_INTEGER) {
        for (int i = 0; i < 28; i += 4)
            fprintf(out, "X%d = %16.16llX, X%d = %16.16llX, X%d = %16.16llX, X%d = %16.16llX\n", i, hex(c->X[i]),
                    i + 1, hex(c->X[i + 1]), i + 2, hex(c->X[i + 2]), i + 3, hex(c->X[i + 3]));
        fprintf(out, "X28 = %16.16llX\n", hex(c->X[28]));
    }
    if (c->ContextFlags & CONTEXT_CONTROL) {
        fprintf(out, "Fp = %16.16llX, Lr = %16.16llX, Sp = %16.16llX, Pc = %16.16llX\n", hex(c->Fp), hex(c->Lr),
                hex(c->Sp), hex(c->Pc));
        fprintf(out, "Cpsr = %8.8X\n", c->Cpsr);
    }
    fprintf(out, "\n");
    fflush(out);
}

}  // namespace zdiag
