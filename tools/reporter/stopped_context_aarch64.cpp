// The registers of a stopped thread on aarch64.
#include "tools/reporter/stopped_context.h"

#include <string.h>

namespace zdiag::reporter {

void contextFromRegs(const user_regs_struct &r, CONTEXT *c) {
    memset(c, 0, sizeof *c);
    c->ContextFlags = CONTEXT_FULL;
    c->Cpsr = static_cast<DWORD>(r.pstate);
    for (int i = 0; i < 29; i++) c->X[i] = r.regs[i];
    c->Fp = r.regs[29];
    c->Lr = r.regs[30];
    c->Sp = r.sp;
    c->Pc = r.pc;
}

}  // namespace zdiag::reporter
