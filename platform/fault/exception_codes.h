// Signals turned into exception records: the one table of exception codes.
#ifndef ZDIAG_PLATFORM_EXCEPTION_CODES_H
#define ZDIAG_PLATFORM_EXCEPTION_CODES_H

#include <signal.h>
#include <ucontext.h>

#include "platform/base/win_types.h"

namespace zdiag {

// Exception codes by signal and si_code (kAnyCode matches the rest):
//   SIGSEGV  in the faulting stack's guard     EXCEPTION_STACK_OVERFLOW
//            otherwise                         EXCEPTION_ACCESS_VIOLATION
//   SIGBUS   BUS_ADRALN                        EXCEPTION_DATATYPE_MISALIGNMENT
//            otherwise                         EXCEPTION_IN_PAGE_ERROR
//   SIGFPE   FPE_INTDIV / FPE_INTOVF           EXCEPTION_INT_DIVIDE_BY_ZERO / _INT_OVERFLOW
//            FPE_FLTDIV / FLTOVF / FLTUND      EXCEPTION_FLT_DIVIDE_BY_ZERO / _OVERFLOW / _UNDERFLOW
//            FPE_FLTRES / otherwise            EXCEPTION_FLT_INEXACT_RESULT / _INVALID_OPERATION
//   SIGILL   ILL_PRVOPC / ILL_PRVREG           EXCEPTION_PRIV_INSTRUCTION
//            otherwise                         EXCEPTION_ILLEGAL_INSTRUCTION
//   SIGTRAP  TRAP_TRACE / otherwise            EXCEPTION_SINGLE_STEP / EXCEPTION_BREAKPOINT
//   SIGABRT                                    EXCEPTION_ABORT
// A fault signal sent by a process (si_code <= 0) other than SIGABRT gives
// EXCEPTION_SIGNAL.
constexpr int kAnyCode = 0x7FFFFFFF;
struct ExceptionCodeRow {
    int signal;
    int code;
    DWORD exceptionCode;
};
extern const ExceptionCodeRow kExceptionCodes[];
extern const size_t kExceptionCodeCount;

// A SIGSEGV is a stack overflow only when its address lies this close to
// the stack pointer and in the guard region of that stack (stack_guard.h).
constexpr uintptr_t kStackOverflowReach = 64 * 1024;

// The exception code of a signal, following the table.
DWORD exceptionCodeOf(int signal, const siginfo_t *info, const ucontext_t *uc);

// Fills `record` and `context` from a signal and points `pointers` at them.
void exceptionFromSignal(int signal, const siginfo_t *info, const ucontext_t *uc,
                         EXCEPTION_RECORD *record, CONTEXT *context, EXCEPTION_POINTERS *pointers);

}  // namespace zdiag

#endif
