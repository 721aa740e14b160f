// The exception-code table and the conversion of a signal into exception records.
#include "platform/fault/exception_codes.h"

#include <string.h>

#include "platform/cpu/cpu_context.h"
#include "platform/cpu/thread_context.h"
#include "platform/fault/stack_guard.h"

namespace zdiag {

// Turns a signal into an exception record and a register context. exceptionFromSignal captures the
// registers, then has exceptionCodeOf choose the code, which sets aside sent signals and stack
// overflows before it scans this table. The first matching row wins, so a signal's kAnyCode row
// must stay below its specific ones or it would hide them.
const ExceptionCodeRow kExceptionCodes[] = {
    {SIGSEGV, kAnyCode, EXCEPTION_ACCESS_VIOLATION},
    {SIGBUS, BUS_ADRALN, EXCEPTION_DATATYPE_MISALIGNMENT},
    {SIGBUS, kAnyCode, EXCEPTION_IN_PAGE_ERROR},
    {SIGFPE, FPE_INTDIV, EXCEPTION_INT_DIVIDE_BY_ZERO},
    {SIGFPE, FPE_INTOVF, EXCEPTION_INT_OVERFLOW},
    {SIGFPE, FPE_FLTDIV, EXCEPTION_FLT_DIVIDE_BY_ZERO},
    {SIGFPE, FPE_FLTOVF, EXCEPTION_FLT_OVERFLOW},
    {SIGFPE, FPE_FLTUND, EXCEPTION_FLT_UNDERFLOW},
    {SIGFPE, FPE_FLTRES, EXCEPTION_FLT_INEXACT_RESULT},
    {SIGFPE, kAnyCode, EXCEPTION_FLT_INVALID_OPERATION},
    {SIGILL, ILL_PRVOPC, EXCEPTION_PRIV_INSTRUCTION},
    {SIGILL, ILL_PRVREG, EXCEPTION_PRIV_INSTRUCTION},
    {SIGILL, kAnyCode, EXCEPTION_ILLEGAL_INSTRUCTION},
    {SIGTRAP, TRAP_TRACE, EXCEPTION_SINGLE_STEP},
    {SIGTRAP, kAnyCode, EXCEPTION_BREAKPOINT},
    {SIGABRT, kAnyCode, EXCEPTION_ABORT},
};
const size_t kExceptionCodeCount = sizeof kExceptionCodes / sizeof kExceptionCodes[0];

namespace {

/* Near the stack pointer first, which is cheap; the mappings decide. */
bool stackOverflow(const siginfo_t *info, const ucontext_t *uc) {
    uintptr_t sp = signalSp(uc);
    uintptr_t addr = reinterpret_cast<uintptr_t>(info->si_addr);
    // Subtracting the smaller from the larger keeps the unsigned result from wrapping when the
    // fault lies below sp.
    uintptr_t distance = addr > sp ? addr - sp : sp - addr;
    return distance < kStackOverflowReach && isStackGuardFault(addr, sp, signalAccessKind(uc) == 8);
}

}  // namespace

DWORD exceptionCodeOf(int signal, const siginfo_t *info, const ucontext_t *uc) {
    int code = info ? info->si_code : 0;
    // A null `info` gives code 0 and ends here too, unless the signal is SIGABRT, so stackOverflow
    // can read `info` unchecked. raise(SIGSEGV) arrives with SI_TKILL, which is negative, and
    // gives EXCEPTION_SIGNAL.
    if (signal != SIGABRT && code <= 0) return EXCEPTION_SIGNAL;
    // Must come before the scan, whose SIGSEGV row matches any code.
    if (signal == SIGSEGV && uc && stackOverflow(info, uc)) return EXCEPTION_STACK_OVERFLOW;
    for (size_t i = 0; i < kExceptionCodeCount; i++) {
        const ExceptionCodeRow &row = kExceptionCodes[i];
        if (row.signal == signal && (row.code == kAnyCode || row.code == code))
            return row.exceptionCode;
    }
    return EXCEPTION_SIGNAL;
}

void exceptionFromSignal(int signal, const siginfo_t *info, const ucontext_t *uc,
                         EXCEPTION_RECORD *record, CONTEXT *context, EXCEPTION_POINTERS *pointers) {
    memset(record, 0, sizeof *record);
    contextClearFull(context);
    contextFromSignal(uc, context);
    record->ExceptionCode = exceptionCodeOf(signal, info, uc);
    // Read from the filled context, so contextFromSignal has to run first.
    record->ExceptionAddress = reinterpret_cast<void *>(contextPc(context));
    record->Signal = signal;
    record->SignalCode = info ? info->si_code : 0;
    // For a sent signal si_addr holds no fault address, so NumberParameters stays 0 from the
    // memset.
    bool memoryFault = (signal == SIGSEGV || signal == SIGBUS) && info && info->si_code > 0;
    if (memoryFault) {
        record->ExceptionInformation[0] = signalAccessKind(uc);
        record->ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(info->si_addr);
        record->NumberParameters = 2;
    }
    // Only addresses are stored: the caller's record and context must outlive `pointers`.
    pointers->ExceptionRecord = record;
    pointers->ContextRecord = context;
}

}  // namespace zdiag
