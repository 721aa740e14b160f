// A signal's user context becomes an exception record and an aarch64 register context.
#include <asm/sigcontext.h>
#include <gtest/gtest.h>
#include <string.h>

#include "platform/cpu/context_aarch64.h"
#include "platform/cpu/cpu_context.h"
#include "platform/fault/exception_codes.h"

namespace zdiag {
namespace {

// A user context with a record in the reserved area at `offset`, after a
// padding record where `offset` is not 0, and the end record after it.
void putRecord(ucontext_t *uc, size_t offset, uint32_t magic, uint32_t size, uint64_t value) {
    // The caller must zero `uc` first: no end record is written here, and the zero magic and size
    // that follow the value serve as one.
    unsigned char *area = uc->uc_mcontext.__reserved;
    // The padding's size is the whole `offset`, so a walk that steps by each record's size lands
    // exactly on the record below. An offset other than 0 must leave room for the 8-byte header.
    if (offset > 0) {
        _aarch64_ctx pad{FPSIMD_MAGIC, static_cast<uint32_t>(offset)};
        memcpy(area, &pad, sizeof pad);
    }
    _aarch64_ctx head{magic, size};
    memcpy(area + offset, &head, sizeof head);
    // The value goes right behind the 8-byte header, where an esr_context keeps its syndrome.
    memcpy(area + offset + sizeof head, &value, sizeof value);
}

TEST(SignalContext, ARecordCarriesTheFaultingInstructionAndRegisters) {
    siginfo_t info;
    memset(&info, 0, sizeof info);
    info.si_code = SEGV_MAPERR;
    info.si_addr = reinterpret_cast<void *>(0x40);
    ucontext_t uc;
    memset(&uc, 0, sizeof uc);
    uc.uc_mcontext.pc = 0x401000;
    uc.uc_mcontext.sp = 0x7ffe0000;
    uc.uc_mcontext.regs[28] = 28;
    uc.uc_mcontext.regs[29] = 29;
    uc.uc_mcontext.regs[30] = 30;
    uc.uc_mcontext.pstate = 0x80000000;
    uc.uc_mcontext.fault_address = 0x40;
    // A data abort on a write.
    putRecord(&uc, sizeof(fpsimd_context), ESR_MAGIC, sizeof(esr_context), 0x92000046);
    EXCEPTION_RECORD rec;
    CONTEXT ctx;
    EXCEPTION_POINTERS ptrs;
    exceptionFromSignal(SIGSEGV, &info, &uc, &rec, &ctx, &ptrs);
    EXPECT_EQ(ptrs.ContextRecord, &ctx);
    EXPECT_EQ(rec.ExceptionCode, EXCEPTION_ACCESS_VIOLATION);
    EXPECT_EQ(rec.ExceptionAddress, reinterpret_cast<void *>(0x401000));
    // 1 is a write: the syndrome 0x92000046 has bit 6 (0x40) set, which marks a data abort caused
    // by a write.
    EXPECT_EQ(rec.ExceptionInformation[0], 1u);
    EXPECT_EQ(rec.ExceptionInformation[1], 0x40u);
    EXPECT_EQ(ctx.ContextFlags, CONTEXT_FULL);
    EXPECT_EQ(ctx.Pc, 0x401000u);
    EXPECT_EQ(ctx.Sp, 0x7ffe0000u);
    EXPECT_EQ(ctx.X[28], 28u);
    EXPECT_EQ(ctx.Fp, 29u);
    EXPECT_EQ(ctx.Lr, 30u);
    EXPECT_EQ(ctx.Cpsr, 0x80000000u);
}

// `esr` counts only where `record` is true. `kind` is the expected answer: 0 for a read, 1 for a
// write, 8 for an instruction fetch.
struct KindCase {
    const char *what;
    bool record;
    uint64_t esr;
    uint64_t faultAddress;
    ULONG_PTR kind;
};

TEST(SignalContext, TheAccessKindComesFromTheSyndromeRecord) {
    // The write bit counts only in a data abort that is no cache maintenance: 0x92000146 has bit 6
    // set but also bit 8 (0x100), so it gives 0. The last two rows show the fallback: a fault
    // address equal to pc gives 8, another gives 0.
    const KindCase cases[] = {
        {"data abort, read", true, 0x92000006, 0x40, 0},
        {"data abort, write", true, 0x92000046, 0x40, 1},
        {"data abort from a lower level, write", true, 0x96000046, 0x40, 1},
        {"cache maintenance, which sets the write bit", true, 0x92000146, 0x40, 0},
        {"instruction abort", true, 0x82000006, 0x401000, 8},
        {"instruction abort at another address", true, 0x86000006, 0x40, 8},
        {"another exception class", true, 0x5600000, 0x40, 0},
        {"no record, fault at the instruction", false, 0, 0x401000, 8},
        {"no record, fault elsewhere", false, 0, 0x40, 0},
    };
    for (const KindCase &c : cases) {
        // A new, zeroed context for each case, so that a record from the case before cannot answer
        // for a row that has none.
        ucontext_t uc;
        memset(&uc, 0, sizeof uc);
        uc.uc_mcontext.pc = 0x401000;
        uc.uc_mcontext.fault_address = c.faultAddress;
        if (c.record) putRecord(&uc, 0, ESR_MAGIC, sizeof(esr_context), c.esr);
        EXPECT_EQ(signalAccessKind(&uc), c.kind) << c.what;
    }
}

TEST(SignalContext, ADamagedRecordChainEndsTheSearch) {
    // Sizes a walk cannot step by: 0 would stay on the same record, 4 is less than the header
    // itself, and 0xFFFFFFF0 leads far out of the reserved area.
    const uint32_t sizes[] = {0, 4, 0xFFFFFFF0u};
    for (uint32_t size : sizes) {
        ucontext_t uc;
        memset(&uc, 0, sizeof uc);
        uc.uc_mcontext.pc = 0x401000;
        uc.uc_mcontext.fault_address = 0x401000;
        // A good chain first, whose first header is then overwritten with the bad size; the other
        // order would repair it. The record behind it is a write and would give 1, while pc equal
        // to the fault address gives 8, so the answer tells whether the walk went past the damage.
        putRecord(&uc, 16, ESR_MAGIC, sizeof(esr_context), 0x92000046);
        _aarch64_ctx damaged{FPSIMD_MAGIC, size};
        memcpy(uc.uc_mcontext.__reserved, &damaged, sizeof damaged);
        // Only a chain that holds up leads to the record; else the fallback.
        EXPECT_EQ(signalAccessKind(&uc), 8u) << size;
    }
}

}  // namespace
}  // namespace zdiag
