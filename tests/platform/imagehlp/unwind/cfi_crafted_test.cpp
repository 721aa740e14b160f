// The walk's call-frame reader on crafted bytes: .eh_frame entries and DWARF expressions that are damaged or hostile.
//
// The reader's source is compiled into this test, so that its scan of
// .eh_frame can be fed bytes of the test's own making.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/imagehlp/unwind/stack_walk_cfi.cpp"
#include "tests/platform/imagehlp/unwind/cfi_builder.h"
#include "tests/support/child_process.h"

namespace zdiag::imagehlp {
namespace {

using test::describe;
using test::runInChild;

// The program every CIE here starts with: CFA = sp + 8, r16 (the return
// address column on x86-64) at CFA - 8.
Builder &initialRules(Builder &cie) { return cie.u8(0x0c).u8(kSpReg).u8(8).u8(0x90).u8(1); }

/* A CIE of version 1 with augmentation `aug`; for "zR..." the FDE pointer
** encoding `fdeEncoding`. */
Builder cie(const char *aug, uint8_t fdeEncoding) {
    Builder c;
    c.u32(0).u8(1).text(aug).u8(1).u8(0x78).u8(16);  // code 1, data -8, return address column 16
    if (aug[0] == 'z') c.u8(1).u8(fdeEncoding);
    return initialRules(c);
}

constexpr uintptr_t kBegin = 0x10000, kRange = 0x100;

struct Frame {
    Builder section;
    Fde fde;
    bool found = false;
};

/* CIE A, "zRS" (a signal frame, pc-relative 4-byte pointers), with an FDE
** that covers another address; then CIE B of augmentation `second` with an
** FDE of 8-byte absolute pointers over [kBegin, kBegin + kRange); then the
** terminating zero. The scan looks for an address of the second FDE. */
void scanTwo(const char *second, Frame *f) {
    Builder &s = f->section;
    size_t a = s.entry(cie("zRS", kPePcrel | kPeSdata4));
    Builder fde1;
    fde1.u32(static_cast<uint32_t>(s.b.size() + 4 - a)).u32(0).u32(1).u8(0);
    s.entry(fde1);
    size_t b = s.entry(cie(second, kPeAbsptr));
    Builder fde2;
    fde2.u32(static_cast<uint32_t>(s.b.size() + 4 - b)).u64(kBegin).u64(kRange);
    if (second[0] == 'z') fde2.u8(0);
    s.entry(fde2);
    s.u32(0);
    const uint8_t *start = s.b.data(), *end = start + s.b.size();
    f->found = scanEhFrame(start, start, end, kBegin + 0x10, &f->fde);
}

TEST(CraftedCfi, TheScanFindsAnFdeOfAbsolutePointers) {
    Frame f;
    Builder &s = f.section;
    size_t b = s.entry(cie("zR", kPeAbsptr));
    Builder fde;
    fde.u32(static_cast<uint32_t>(s.b.size() + 4 - b)).u64(kBegin).u64(kRange).u8(0);
    s.entry(fde);
    s.u32(0);
    const uint8_t *start = s.b.data(), *end = start + s.b.size();
    ASSERT_TRUE(scanEhFrame(start, start, end, kBegin + 0x10, &f.fde));
    EXPECT_EQ(f.fde.begin, kBegin);
    EXPECT_EQ(f.fde.end, kBegin + kRange);
    EXPECT_FALSE(f.fde.cie.signalFrame);
}

/* What an earlier CIE of the scan said must not carry over to the next:
** neither the signal-frame mark, nor the pointer encoding, nor that its
** entries have augmentation data. */
TEST(CraftedCfi, EachCieOfAScanIsReadAfresh) {
    for (const char *second : {"zR", ""}) {
        SCOPED_TRACE(std::string("second CIE's augmentation \"") + second + "\"");
        Frame f;
        scanTwo(second, &f);
        ASSERT_TRUE(f.found);
        EXPECT_EQ(f.fde.begin, kBegin);
        EXPECT_FALSE(f.fde.cie.signalFrame);
        EXPECT_EQ(f.fde.cie.augmented, second[0] == 'z');
    }
}

/* The personality routine's pointer plays no part in unwinding: the CIE
** is read without following it (a read for every C++ frame, and one that
** fails must not lose the frame). Here it names an address that cannot be
** read. */
TEST(CraftedCfi, APersonalityPointerIsNotFollowed) {
    Frame f;
    Builder &s = f.section;
    Builder c;
    c.u32(0).u8(1).text("zPLR").u8(1).u8(0x78).u8(16);
    c.u8(11).u8(kPeIndirect | kPeAbsptr).u64(8).u8(kPeAbsptr).u8(kPeAbsptr);  // P, L, R
    size_t b = s.entry(initialRules(c));
    Builder fde;
    fde.u32(static_cast<uint32_t>(s.b.size() + 4 - b)).u64(kBegin).u64(kRange).u8(8).u64(0);  // no LSDA
    s.entry(fde);
    s.u32(0);
    const uint8_t *start = s.b.data(), *end = start + s.b.size();
    ASSERT_TRUE(scanEhFrame(start, start, end, kBegin + 0x10, &f.fde));
    EXPECT_EQ(f.fde.begin, kBegin);
}

/* A branch back to itself, taken or not conditional: the evaluation must
** end (it runs in a signal handler, on the crash path). */
TEST(CraftedCfi, AnExpressionThatBranchesBackEnds) {
    const std::vector<std::vector<uint8_t>> loops = {
        {0x2f, 0xfd, 0xff},        // DW_OP_skip -3
        {0x31, 0x28, 0xfc, 0xff},  // DW_OP_lit1; DW_OP_bra -4
    };
    for (const std::vector<uint8_t> &code : loops) {
        test::ChildResult r = runInChild(
            [&code] {
                UnwindFrame frame{};
                uint64_t result = 0;
                evaluateExpression(Expression{code.data(), code.size()}, frame, false, 0, &result);
                return 0;
            },
            {}, 20);
        EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    }
}

/* Rules whose factored offsets or register numbers lie past what the row
** holds: the offsets wrap as the unsigned arithmetic of the walk does, and
** a CFA register past the walk's registers names none (not its low bits). */
TEST(CraftedCfi, OutOfRangeOperandsOfAProgram) {
    const uint64_t kHuge = uint64_t{1} << 62;  // times -8 overflows an int64_t
    struct Case {
        const char *what;
        std::vector<uint8_t> program;
        bool cfaRegValid;
        int64_t cfaOffset;
        int reg;
        int64_t regOffset;
    } cases[] = {
        {"DW_CFA_offset r3, 2^62 + 1", {0x83, 0x81, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}, true, 8, 3,
         static_cast<int64_t>((kHuge + 1) * static_cast<uint64_t>(-8))},
        {"DW_CFA_offset_extended_sf r3, -2^62", {0x11, 3, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}, true,
         8, 3, static_cast<int64_t>((0 - kHuge) * static_cast<uint64_t>(-8))},
        {"DW_CFA_GNU_negative_offset_extended r3, 2^63",
         {0x2f, 3, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}, true, 8, 3,
         static_cast<int64_t>((0 - (kHuge << 1)) * static_cast<uint64_t>(-8))},
        {"DW_CFA_def_cfa_offset_sf 2^62", {0x13, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x40}, true,
         static_cast<int64_t>(kHuge * static_cast<uint64_t>(-8)), -1, 0},
        {"DW_CFA_def_cfa r65543, 16", {0x0c, 0x87, 0x80, 0x04, 16}, false, 16, -1, 0},
        {"DW_CFA_def_cfa_sf r65543, -2", {0x12, 0x87, 0x80, 0x04, 0x7e}, false, 16, -1, 0},
        {"DW_CFA_def_cfa_register r65543", {0x0d, 0x87, 0x80, 0x04}, false, 8, -1, 0},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Builder body = cie("zR", kPeAbsptr);
        Frame f;
        Builder &s = f.section;
        size_t b = s.entry(body);
        Builder fde;
        fde.u32(static_cast<uint32_t>(s.b.size() + 4 - b)).u64(kBegin).u64(kRange).u8(0);
        fde.b.insert(fde.b.end(), k.program.begin(), k.program.end());
        s.entry(fde);
        s.u32(0);
        const uint8_t *start = s.b.data(), *end = start + s.b.size();
        ASSERT_TRUE(scanEhFrame(start, start, end, kBegin + 0x10, &f.fde));
        CfiRow row;
        memset(&row, 0, sizeof row);
        ASSERT_TRUE(runProgram(f.fde.cie.program, f.fde.cie, f.fde.begin, ~uintptr_t{0}, &row, nullptr));
        CfiRow initial = row;
        ASSERT_TRUE(runProgram(f.fde.program, f.fde.cie, f.fde.begin, kBegin + 0x10, &row, &initial));
        EXPECT_EQ(row.cfaReg < uint64_t{kUnwindRegs}, k.cfaRegValid) << row.cfaReg;
        if (k.cfaRegValid) {
            EXPECT_EQ(row.cfaReg, uint64_t{kSpReg});
        }
        EXPECT_EQ(row.cfaOffset, k.cfaOffset);
        if (k.reg >= 0) {
            EXPECT_EQ(row.reg[k.reg].rule, RegRule::Offset);
            EXPECT_EQ(row.reg[k.reg].offset, k.regOffset);
        }
    }
}

/* Return-address signing: DW_CFA_AARCH64_negate_ra_state toggles whether the
** saved return address is signed, at the location it stands at, and
** DW_CFA_remember_state and DW_CFA_restore_state keep it with the rest. */
TEST(CraftedCfi, TheReturnAddressStateFollowsEachNegation) {
    struct Case {
        const char *what;
        std::vector<uint8_t> program;
        bool signedAt8, signedAt16;
    } cases[] = {
        {"none", {}, false, false},
        {"signed from the start", {0x2d}, true, true},
        {"signed, then no longer after 12 bytes", {0x2d, 0x4c, 0x2d}, true, false},
        {"remembered signed, negated, restored", {0x2d, 0x0a, 0x2d, 0x4c, 0x0b}, false, true},
    };
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        Builder body = cie("zR", kPeAbsptr);
        Frame f;
        Builder &s = f.section;
        size_t b = s.entry(body);
        Builder fde;
        fde.u32(static_cast<uint32_t>(s.b.size() + 4 - b)).u64(kBegin).u64(kRange).u8(0);
        fde.b.insert(fde.b.end(), k.program.begin(), k.program.end());
        s.entry(fde);
        s.u32(0);
        const uint8_t *start = s.b.data(), *end = start + s.b.size();
        ASSERT_TRUE(scanEhFrame(start, start, end, kBegin + 8, &f.fde));
        for (uintptr_t at : {uintptr_t{8}, uintptr_t{16}}) {
            CfiRow row;
            memset(&row, 0, sizeof row);
            ASSERT_TRUE(runProgram(f.fde.cie.program, f.fde.cie, f.fde.begin, ~uintptr_t{0}, &row, nullptr));
            CfiRow initial = row;
            ASSERT_TRUE(runProgram(f.fde.program, f.fde.cie, f.fde.begin, kBegin + at, &row, &initial));
            EXPECT_EQ(row.raSigned, at == 8 ? k.signedAt8 : k.signedAt16) << "at +" << at;
        }
    }
}

TEST(CraftedCfi, AForwardSkipIsFollowed) {
    // DW_OP_lit1; DW_OP_skip +1; DW_OP_lit2 (skipped); DW_OP_lit3
    const uint8_t code[] = {0x31, 0x2f, 0x01, 0x00, 0x32, 0x33};
    UnwindFrame frame{};
    uint64_t result = 0;
    ASSERT_TRUE(evaluateExpression(Expression{code, sizeof code}, frame, false, 0, &result));
    EXPECT_EQ(result, 3u);
}

}  // namespace
}  // namespace zdiag::imagehlp
