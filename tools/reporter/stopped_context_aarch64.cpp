// The registers of a stopped thread on aarch64.
#include "tools/reporter/stopped_context.h"

#include <elf.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/user.h>

namespace zdiag::reporter {

bool readStoppedContext(pid_t tid, CONTEXT *c) {
    user_regs_struct r;
    struct iovec io = {&r, sizeof r};
    if (ptrace(PTRACE_GETREGSET, tid, reinterpret_cast<void *>(NT_PRSTATUS), &io) != 0) return false;
    memset(c, 0, sizeof *c);
    c->ContextFlags = CONTEXT_FULL;
    c->Cpsr = static_cast<DWORD>(r.pstate);
    for (int i = 0; i < 29; i++) c->X[i] = r.regs[i];
    c->Fp = r.regs[29];
    c->Lr = r.regs[30];
    c->Sp = r.sp;
    c->Pc = r.pc;
    return true;
}

}  // namespace zdiag::reporter
