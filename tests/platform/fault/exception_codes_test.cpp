// The exception-code table: a signal and its si_code give one exception code.
#include "platform/fault/exception_codes.h"

#include <gtest/gtest.h>
#include <string.h>

namespace zdiag {
namespace {

// Call it after the context is zeroed, since it fills in just this one register, under the name
// each processor's ucontext_t gives it.
void setStackPointer(ucontext_t *uc, uintptr_t sp) {
#if defined(__x86_64__)
    uc->uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(sp);
#else
    uc->uc_mcontext.sp = sp;
#endif
}

// `signal` and `code` pick the row's result; `address` becomes si_addr, which matters for telling
// a stack overflow from other access violations.
struct CodeCase {
    int signal;
    int code;
    uintptr_t address;
    DWORD expected;
};

TEST(ExceptionCodes, FollowTheTable) {
    const uintptr_t sp = 0x7fff00100000;
    // The si_code decides as much as the signal does: SIGSEGV with SEGV_MAPERR is an access
    // violation, but with SI_USER it was sent by a process and gives EXCEPTION_SIGNAL. SIGABRT
    // keeps its own code although SI_TKILL also means sent, because abort() raises it that way.
    const CodeCase cases[] = {
        {SIGSEGV, SEGV_MAPERR, 0x10, EXCEPTION_ACCESS_VIOLATION},
        {SIGSEGV, SEGV_ACCERR, 0x1000000, EXCEPTION_ACCESS_VIOLATION},
        // Near a stack pointer that no stack holds: no overflow (the real
        // guard regions are in stack_guard_test).
        {SIGSEGV, SEGV_MAPERR, sp - 8, EXCEPTION_ACCESS_VIOLATION},
        {SIGSEGV, SEGV_MAPERR, sp - kStackOverflowReach, EXCEPTION_ACCESS_VIOLATION},
        {SIGBUS, BUS_ADRALN, 0x11, EXCEPTION_DATATYPE_MISALIGNMENT},
        {SIGBUS, BUS_ADRERR, 0x11, EXCEPTION_IN_PAGE_ERROR},
        {SIGFPE, FPE_INTDIV, 0, EXCEPTION_INT_DIVIDE_BY_ZERO},
        {SIGFPE, FPE_INTOVF, 0, EXCEPTION_INT_OVERFLOW},
        {SIGFPE, FPE_FLTDIV, 0, EXCEPTION_FLT_DIVIDE_BY_ZERO},
        {SIGFPE, FPE_FLTOVF, 0, EXCEPTION_FLT_OVERFLOW},
        {SIGFPE, FPE_FLTUND, 0, EXCEPTION_FLT_UNDERFLOW},
        {SIGFPE, FPE_FLTRES, 0, EXCEPTION_FLT_INEXACT_RESULT},
        {SIGFPE, FPE_FLTINV, 0, EXCEPTION_FLT_INVALID_OPERATION},
        {SIGILL, ILL_ILLOPC, 0, EXCEPTION_ILLEGAL_INSTRUCTION},
        {SIGILL, ILL_PRVOPC, 0, EXCEPTION_PRIV_INSTRUCTION},
        {SIGTRAP, TRAP_BRKPT, 0, EXCEPTION_BREAKPOINT},
        {SIGTRAP, TRAP_TRACE, 0, EXCEPTION_SINGLE_STEP},
        {SIGABRT, SI_TKILL, 0, EXCEPTION_ABORT},
        {SIGSEGV, SI_USER, 0, EXCEPTION_SIGNAL},
        {SIGFPE, SI_QUEUE, 0, EXCEPTION_SIGNAL},
    };
    for (const CodeCase &c : cases) {
        siginfo_t info;
        memset(&info, 0, sizeof info);
        info.si_signo = c.signal;
        info.si_code = c.code;
        // In Linux's siginfo_t this field shares its storage with the sender's pid and uid, so the
        // rows for sent signals leave the address 0.
        info.si_addr = reinterpret_cast<void *>(c.address);
        ucontext_t uc;
        memset(&uc, 0, sizeof uc);
        setStackPointer(&uc, sp);
        // No signal is raised: the table is asked directly with made-up arguments, so all rows can
        // run in the test process itself.
        EXPECT_EQ(exceptionCodeOf(c.signal, &info, &uc), c.expected)
            << "signal " << c.signal << " code " << c.code;
    }
}

}  // namespace
}  // namespace zdiag
