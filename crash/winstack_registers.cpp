// ZDiagWinDumpStack and the register lines of a context.
#include <string.h>

#include "crash/winstack.h"
#include "crash/winstack_binding.h"
#include "crash/winstack_modules.h"
#include "crash/winstack_trace.h"
#include "platform/process.h"
#include "platform/thread_context.h"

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

/* Leaves the trace stream, the lock and the thread handle as it found them
** on every path after the ready test. */
int ZDiagWinDumpStack(FILE *stream, EXCEPTION_POINTERS *exception) {
    static CONTEXT own;  // guarded by pDiagMutex
    if (!diagWinReady()) return -2;
    HANDLE thread = nullptr;
    DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    ZMutexLock(nullptr, pDiagMutex);
    FILE *saved = debugLogFp;
    debugLogFp = stream ? stream : stderr;
    const CONTEXT *context = nullptr;
    if (exception != nullptr) {
        context = exception->ContextRecord;
    } else {
        memset(&own, 0, sizeof own);
        own.ContextFlags = CONTEXT_FULL;
        if (GetThreadContext(thread, &own)) context = &own;
    }
    int result = -2;
    if (context != nullptr) {
        DumpRegisters(context);
        ShowStack(thread, context);
        result = 0;
    }
    CloseHandle(thread);
    fflush(debugLogFp);
    debugLogFp = saved;
    ZMutexUnlock(nullptr, pDiagMutex);
    return result;
}

}  // namespace zdiag
