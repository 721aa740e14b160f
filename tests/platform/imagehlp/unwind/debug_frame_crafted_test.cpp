// The walk's reader of .debug_frame on crafted sections: both entry widths, CIE versions 1, 3 and 4, damaged and hostile entries.
//
// The reader's source is compiled into this test, so that the rows of an
// FDE found in a section of the test's own making can be run.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>
#include <vector>

#include "platform/imagehlp/unwind/stack_walk_cfi.cpp"
#include "tests/platform/imagehlp/unwind/cfi_builder.h"

namespace zdiag::imagehlp {
namespace {

constexpr uint64_t kBegin = 0x1000, kRange = 0x100;
constexpr uintptr_t kBias = 0x7f0000000000;

struct Shape {
    const char *name;
    bool wide;        // 64-bit lengths and offsets
    uint8_t version;  // 1, 3 or 4
};

const Shape kShapes[] = {
    {"32-bit, version 1", false, 1}, {"32-bit, version 3", false, 3}, {"32-bit, version 4", false, 4},
    {"64-bit, version 1", true, 1},  {"64-bit, version 3", true, 3},  {"64-bit, version 4", true, 4},
};

/* A CIE of `shape` (no augmentation; code factor 1, data factor -8, the
** return address in the walk's program counter column), with CFA = sp + 8
** and the return address at CFA - 8; version 4's address and segment
** sizes as given. */
Builder cieBody(const Shape &shape, uint8_t addressSize = 8, uint8_t segmentSize = 0) {
    Builder c;
    if (shape.wide) c.u64(~uint64_t{0});
    else c.u32(0xffffffffu);
    c.u8(shape.version).u8(0);
    if (shape.version == 4) c.u8(addressSize).u8(segmentSize);
    c.u8(1).u8(0x78).u8(kPcReg);  // a one-byte LEB128 as well from version 3 on
    return c.u8(0x0c).u8(kSpReg).u8(8).u8(0x80 | kPcReg).u8(1);
}

/* An FDE of the CIE at `cie` over [begin, begin + range), with `program`. */
Builder fdeBody(const Shape &shape, uint64_t cie, uint64_t begin, uint64_t range, const Builder &program = {}) {
    Builder f;
    if (shape.wide) f.u64(cie);
    else f.u32(static_cast<uint32_t>(cie));
    f.u64(begin).u64(range);
    f.b.insert(f.b.end(), program.b.begin(), program.b.end());
    return f;
}

size_t add(Builder &s, const Shape &shape, const Builder &body) {
    return shape.wide ? s.wideEntry(body) : s.entry(body);
}

struct Indexed {
    DebugFrameIndex index;
    MapArena arena;
    bool built = false;
    explicit Indexed(const Builder &s) { built = buildDebugFrameIndex(s.b.data(), s.b.size(), &arena, &index); }
    DebugFrameFind find(uintptr_t pc, Fde *fde) const { return findDebugFrameFde(index, pc, kBias, fde); }
};

class DebugFrameShapes : public ::testing::TestWithParam<Shape> {};

/* The FDE is found at the object's link-time addresses moved by the load
** bias, and its rows are those of its CIE's program. */
TEST_P(DebugFrameShapes, AnFdeIsFoundAtItsAddressesPlusTheBias) {
    const Shape &shape = GetParam();
    Builder s;
    size_t cie = add(s, shape, cieBody(shape));
    add(s, shape, fdeBody(shape, cie, kBegin, kRange));
    Indexed x(s);
    ASSERT_TRUE(x.built);
    EXPECT_FALSE(x.index.damaged);
    Fde fde;
    ASSERT_EQ(x.find(kBias + kBegin + 0x10, &fde), DebugFrameFind::Found);
    EXPECT_EQ(fde.begin, kBias + kBegin);
    EXPECT_EQ(fde.end, kBias + kBegin + kRange);
    EXPECT_EQ(fde.cie.raColumn, static_cast<uint64_t>(kPcReg));
    EXPECT_EQ(fde.cie.dataAlign, -8);
    CfiRow row;
    ASSERT_TRUE(rowOf(fde, kBias + kBegin + 0x10, &row));
    EXPECT_EQ(row.cfaReg, static_cast<uint64_t>(kSpReg));
    EXPECT_EQ(row.cfaOffset, 8);
    EXPECT_EQ(row.reg[kPcReg].rule, RegRule::Offset);
    EXPECT_EQ(row.reg[kPcReg].offset, -8);
    for (uintptr_t outside : {kBias + kBegin - 1, kBias + kBegin + kRange, uintptr_t{kBegin + 0x10}})
        EXPECT_EQ(x.find(outside, &fde), DebugFrameFind::None) << std::hex << outside;
}

/* An FDE whose CIE pointer leads outside the section, or to an entry that
** is no CIE, is not taken; the section counts as damaged, so that a walk
** that finds nothing says the section could not be read. */
TEST_P(DebugFrameShapes, ACiePointerThatLeadsNowhereIsNotFollowed) {
    const Shape &shape = GetParam();
    for (int wrong = 0; wrong < 2; wrong++) {
        Builder s;
        size_t cie = add(s, shape, cieBody(shape));
        size_t good = add(s, shape, fdeBody(shape, cie, kBegin, kRange));
        uint64_t pointer = wrong == 0 ? uint64_t{1} << 31 : good;
        add(s, shape, fdeBody(shape, pointer, kBegin + kRange, kRange));
        SCOPED_TRACE(wrong == 0 ? "past the section" : "at an FDE");
        Indexed x(s);
        ASSERT_TRUE(x.built);
        EXPECT_TRUE(x.index.damaged);
        Fde fde;
        EXPECT_EQ(x.find(kBias + kBegin, &fde), DebugFrameFind::Found);
        EXPECT_EQ(x.find(kBias + kBegin + kRange + 4, &fde), DebugFrameFind::Unreadable);
    }
}

INSTANTIATE_TEST_SUITE_P(Shapes, DebugFrameShapes, ::testing::ValuesIn(kShapes),
                         [](const ::testing::TestParamInfo<Shape> &i) {
                             std::string name = i.param.name;
                             for (char &ch : name)
                                 if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
                             return name;
                         });

const Shape kNarrow = {"32-bit, version 1", false, 1};

/* Version 4 names the size of an address and of a segment selector: a
** CIE for addresses of another size, or with segments, is not read. */
TEST(DebugFrame, AVersion4CieOfAnotherAddressSizeIsRefused) {
    const Shape v4 = {"32-bit, version 4", false, 4};
    struct Sizes {
        uint8_t address, segment;
        bool taken;
    };
    for (Sizes z : {Sizes{8, 0, true}, Sizes{4, 0, false}, Sizes{8, 1, false}}) {
        SCOPED_TRACE(std::to_string(z.address) + "-byte addresses, " + std::to_string(z.segment) + "-byte segments");
        Builder s;
        size_t cie = add(s, v4, cieBody(v4, z.address, z.segment));
        add(s, v4, fdeBody(v4, cie, kBegin, kRange));
        Indexed x(s);
        Fde fde;
        EXPECT_EQ(x.find(kBias + kBegin, &fde) == DebugFrameFind::Found, z.taken);
    }
}

/* FDEs come in any order; discarded code's FDEs (at address 0, or of no
** length) are left out rather than taken for code at the bias. */
TEST(DebugFrame, FdesInAnyOrderAreFoundAndDiscardedOnesLeftOut) {
    Builder s;
    size_t cie = add(s, kNarrow, cieBody(kNarrow));
    for (uint64_t n : {5, 3, 9, 1, 7}) add(s, kNarrow, fdeBody(kNarrow, cie, kBegin * n, kRange));
    add(s, kNarrow, fdeBody(kNarrow, cie, 0, kRange));
    add(s, kNarrow, fdeBody(kNarrow, cie, kBegin * 11, 0));
    Indexed x(s);
    ASSERT_TRUE(x.built);
    EXPECT_EQ(x.index.count, 5u);
    EXPECT_FALSE(x.index.damaged);
    Fde fde;
    for (uint64_t n : {1, 3, 5, 7, 9}) {
        ASSERT_EQ(x.find(kBias + kBegin * n + kRange - 1, &fde), DebugFrameFind::Found) << n;
        EXPECT_EQ(fde.begin, kBias + kBegin * n);
    }
    EXPECT_EQ(x.find(kBias + 4, &fde), DebugFrameFind::None);
    EXPECT_EQ(x.find(kBias + kBegin * 11, &fde), DebugFrameFind::None);
}

/* DW_CFA_set_loc's address is a link-time one too: the rule it starts
** holds from there plus the bias. */
TEST(DebugFrame, ASetLocationIsMovedByTheBias) {
    Builder program;
    program.u8(0x01).u64(kBegin + 0x20);  // DW_CFA_set_loc
    program.u8(0x0e).u8(32);              // DW_CFA_def_cfa_offset 32
    Builder s;
    size_t cie = add(s, kNarrow, cieBody(kNarrow));
    add(s, kNarrow, fdeBody(kNarrow, cie, kBegin, kRange, program));
    Indexed x(s);
    Fde fde;
    ASSERT_EQ(x.find(kBias + kBegin, &fde), DebugFrameFind::Found);
    struct At {
        uintptr_t pc;
        int64_t cfaOffset;
    };
    for (At at : {At{kBias + kBegin + 0x1f, 8}, At{kBias + kBegin + 0x20, 32}}) {
        CfiRow row;
        ASSERT_TRUE(rowOf(fde, at.pc, &row));
        EXPECT_EQ(row.cfaOffset, at.cfaOffset) << std::hex << at.pc - kBias;
    }
}

/* A section cut inside an entry keeps the entries before the cut; where
** the cut one would have been, the section could not be read. */
TEST(DebugFrame, ACutSectionKeepsTheEntriesBeforeTheCut) {
    Builder s;
    size_t cie = add(s, kNarrow, cieBody(kNarrow));
    add(s, kNarrow, fdeBody(kNarrow, cie, kBegin, kRange));
    add(s, kNarrow, fdeBody(kNarrow, cie, kBegin + kRange, kRange));
    s.b.resize(s.b.size() - 6);
    Indexed x(s);
    ASSERT_TRUE(x.built);
    EXPECT_TRUE(x.index.damaged);
    Fde fde;
    EXPECT_EQ(x.find(kBias + kBegin, &fde), DebugFrameFind::Found);
    EXPECT_EQ(x.find(kBias + kBegin + kRange, &fde), DebugFrameFind::Unreadable);
}

/* Many FDEs of one CIE whose header is long (LEB128 numbers padded to
** thousands of bytes) must not make the pass quadratic: past a budget in
** the section's size the rest is left unread, and the section counts as
** damaged. The FDEs read before the budget ran out are still found. */
TEST(DebugFrame, CiesReadOverAndOverEndTheIndexing) {
    Builder s;
    constexpr int kPadding = 4096, kFdes = 4096;
    std::vector<size_t> cies;
    for (int k = 0; k < 2; k++) {
        Builder c;
        c.u32(0xffffffffu).u8(3).u8(0);
        for (int i = 0; i < kPadding; i++) c.u8(0x81);  // code factor 1, padded
        c.u8(0x00).u8(0x78).u8(kPcReg);
        cies.push_back(s.entry(c));
    }
    // Alternating, so that no one CIE read is of use to the next FDE.
    for (int i = 0; i < kFdes; i++) add(s, kNarrow, fdeBody(kNarrow, cies[i % 2], kBegin + kRange * i, kRange));
    Indexed x(s);
    ASSERT_TRUE(x.built);
    EXPECT_TRUE(x.index.damaged);
    EXPECT_GT(x.index.count, 0u);
    EXPECT_LT(x.index.count, static_cast<size_t>(kFdes));
    Fde fde;
    EXPECT_EQ(x.find(kBias + kBegin, &fde), DebugFrameFind::Found);
}

}  // namespace
}  // namespace zdiag::imagehlp
