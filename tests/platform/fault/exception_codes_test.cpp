// The exception-code table: a signal and its si_code give one exception code.
#include "platform/cpu/context_x86_64.h"
#include "platform/fault/exception_codes.h"

#include <gtest/gtest.h>
#include <string.h>

namespace zdiag {
namespace {

struct CodeCase {
    int signal;
    int code;
    uintptr_t address;
    DWORD expected;
};

TEST(ExceptionCodes, FollowTheTable) {
    const uintptr_t sp = 0x7fff00100000;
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
        info.si_addr = reinterpret_cast<void *>(c.address);
        ucontext_t uc;
        memset(&uc, 0, sizeof uc);
        uc.uc_mcontext.gregs[REG_RSP] = static_cast<greg_t>(sp);
        EXPECT_EQ(exceptionCodeOf(c.signal, &info, &uc), c.expected)
            << "signal " << c.signal << " code " << c.code;
    }
}

TEST(ExceptionCodes, ARecordCarriesTheFaultingInstructionAndRegisters) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_code = SEGV_MAPERR;
    info.si_addr = reinterpret_cast<void *>(0x40);
    ucontext_t uc;
    memset(&uc, 0, sizeof uc);
    uc.uc_mcontext.gregs[REG_RIP] = 0x401000;
    uc.uc_mcontext.gregs[REG_RSP] = 0x7ffe0000;
    uc.uc_mcontext.gregs[REG_R15] = 15;
    uc.uc_mcontext.gregs[REG_ERR] = 0x2;
    EXCEPTION_RECORD rec;
    CONTEXT ctx;
    EXCEPTION_POINTERS ptrs;
    exceptionFromSignal(SIGSEGV, &info, &uc, &rec, &ctx, &ptrs);
    EXPECT_EQ(ptrs.ExceptionRecord, &rec);
    EXPECT_EQ(ptrs.ContextRecord, &ctx);
    EXPECT_EQ(rec.ExceptionCode, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(rec.ExceptionAddress, reinterpret_cast<void *>(0x401000));
    EXPECT_EQ(rec.ExceptionInformation[0], 1u);
    EXPECT_EQ(rec.ExceptionInformation[1], 0x40u);
    EXPECT_EQ(ctx.ContextFlags, CONTEXT_FULL);
    EXPECT_EQ(ctx.Rip, 0x401000u);
    EXPECT_EQ(ctx.Rsp, 0x7ffe0000u);
    EXPECT_EQ(ctx.R15, 15u);
}

}  // namespace
}  // namespace zdiag
