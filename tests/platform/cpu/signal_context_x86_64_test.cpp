// A signal's user context becomes an exception record and an x86-64 register context.
#include <gtest/gtest.h>
#include <string.h>

#include "platform/cpu/context_x86_64.h"
#include "platform/fault/exception_codes.h"

namespace zdiag {
namespace {

TEST(SignalContext, ARecordCarriesTheFaultingInstructionAndRegisters) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_code = SEGV_MAPERR;
    info.si_addr = reinterpret_cast<void *>(0x40);
    ucontext_t uc;
    memset(&uc, 0, sizeof uc);
    uc.uc_mcontext.gregs[REG_RIP] = 0x401000;
    uc.uc_mcontext.gregs[REG_RSP] = 0x7ffe0000;
    uc.uc_mcontext.gregs[REG_R15] = 15;
    // Bit 1 of the x86 page-fault error code marks a write, which becomes the 1 expected in
    // ExceptionInformation[0].
    uc.uc_mcontext.gregs[REG_ERR] = 0x2;
    EXCEPTION_RECORD rec;
    CONTEXT ctx;
    EXCEPTION_POINTERS ptrs;
    exceptionFromSignal(SIGSEGV, &info, &uc, &rec, &ctx, &ptrs);
    EXPECT_EQ(ptrs.ExceptionRecord, &rec);
    EXPECT_EQ(ptrs.ContextRecord, &ctx);
    EXPECT_EQ(rec.ExceptionCode, EXCEPTION_ACCESS_VIOLATION);
    // The record's address is that of the instruction, from REG_RIP. The data address goes into
    // ExceptionInformation[1] instead.
    EXPECT_EQ(rec.ExceptionAddress, reinterpret_cast<void *>(0x401000));
    EXPECT_EQ(rec.ExceptionInformation[0], 1u);
    // Only si_addr holds 0x40 here; the context's own fault address register, REG_CR2, stays 0
    // from the memset, so the value must come from the siginfo.
    EXPECT_EQ(rec.ExceptionInformation[1], 0x40u);
    EXPECT_EQ(ctx.ContextFlags, CONTEXT_FULL);
    EXPECT_EQ(ctx.Rip, 0x401000u);
    EXPECT_EQ(ctx.Rsp, 0x7ffe0000u);
    EXPECT_EQ(ctx.R15, 15u);
}

}  // namespace
}  // namespace zdiag
