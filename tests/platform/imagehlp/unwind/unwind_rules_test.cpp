// One unwind step's rules applied to crafted rows: where the caller's program counter comes from.
//
// The step's source is compiled into this test, so that rows of the test's
// own making can be applied without an object whose call-frame
// information says so.
#include <gtest/gtest.h>
#include <string.h>

#include "platform/imagehlp/unwind/stack_walk_unwind.cpp"

namespace zdiag::imagehlp {
namespace {

constexpr uint64_t kSp = 0x7000, kLink = 0x401234;
constexpr int kLinkReg = 3;  // stands for a link register: any column but the program counter's

/* CFA = sp; the return address column as given, with rule `rule`. */
CfiRow leafRow(uint64_t raColumn, RegRule rule) {
    CfiRow row;
    memset(&row, 0, sizeof row);
    row.cfaReg = kSpReg;
    row.raColumn = raColumn;
    row.reg[raColumn].rule = rule;
    return row;
}

UnwindFrame leafFrame() {
    UnwindFrame f{};
    f.reg[kSpReg] = kSp;
    f.reg[kPcReg] = 0x400100;
    f.reg[kLinkReg] = kLink;
    f.known = (uint64_t{1} << kSpReg) | (uint64_t{1} << kPcReg) | (uint64_t{1} << kLinkReg);
    return f;
}

TEST(UnwindRules, AReturnAddressColumnLeftAsItIsGivesItsValue) {
    UnwindFrame frame = leafFrame(), caller{};
    ASSERT_TRUE(applyRow(leafRow(kLinkReg, RegRule::Same), frame, kSp, &caller));
    EXPECT_EQ(caller.pc(), kLink);
    EXPECT_EQ(caller.sp(), kSp);
    EXPECT_FALSE(caller.exact);
}

/* The rule gives nothing where the column's value is not known, or where
** the column is the program counter's own (the caller would be the frame). */
TEST(UnwindRules, AReturnAddressLeftAsItIsWithoutAValueGivesNoCaller) {
    UnwindFrame unknown = leafFrame(), caller{};
    unknown.known &= ~(uint64_t{1} << kLinkReg);
    EXPECT_FALSE(applyRow(leafRow(kLinkReg, RegRule::Same), unknown, kSp, &caller));
    EXPECT_FALSE(applyRow(leafRow(kPcReg, RegRule::Same), leafFrame(), kSp, &caller));
    EXPECT_FALSE(applyRow(leafRow(kLinkReg, RegRule::Undefined), leafFrame(), kSp, &caller));
}

}  // namespace
}  // namespace zdiag::imagehlp
