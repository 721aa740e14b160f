// The reader of DWARF by units on crafted sections: damaged and hostile ones end a look-up, never the process.
#include <gtest/gtest.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/imagehlp/dwarf/unit_reader.h"
#include "tests/support/child_process.h"

namespace zdiag::imagehlp {
namespace {

/* Bytes of a section being written, little-endian. */
struct Writer {
    std::vector<uint8_t> b;
    size_t size() const { return b.size(); }
    Writer &u8(uint64_t v) { return bytes(v, 1); }
    Writer &u16(uint64_t v) { return bytes(v, 2); }
    Writer &u32(uint64_t v) { return bytes(v, 4); }
    Writer &u64(uint64_t v) { return bytes(v, 8); }
    Writer &bytes(uint64_t v, size_t n) {
        for (size_t i = 0; i < n; i++) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    Writer &uleb(uint64_t v) {
        do {
            uint8_t byte = v & 0x7f;
            v >>= 7;
            b.push_back(static_cast<uint8_t>(byte | (v != 0 ? 0x80 : 0)));
        } while (v != 0);
        return *this;
    }
    Writer &text(const char *s) {
        b.insert(b.end(), s, s + strlen(s) + 1);
        return *this;
    }
    void put32(size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
};

enum : uint64_t {
    kCodeUnit = 1,      // compile unit: stmt_list, low_pc, high_pc (length), name (string); children
    kCodeFunction = 2,  // subprogram: name (strp), low_pc, high_pc (length); children
    kCodeInlined = 3,   // inlined call: abstract_origin (ref4), low_pc, high_pc, call_file, call_line
    kCodeAbstract = 4,  // subprogram: name (string)
    kCodeRanged = 5,    // subprogram: name (string), ranges (sec_offset); children
    kCodeVariable = 6,  // variable: name (strp)
    kCodeFar = 7,       // inlined call: abstract_origin (ref8), low_pc, high_pc
    kCodeSpecified = 8, // subprogram: specification (ref4), low_pc, high_pc
    kCodeSibling = 9,   // subprogram: sibling (ref4), name (string); children
    kCodeLinked = 10,   // inlined call: abstract_origin (ref_addr), low_pc, high_pc, call_file, call_line
    kCodeAltCall = 11,  // inlined call: abstract_origin (GNU_ref_alt), low_pc, high_pc, call_file, call_line
    kCodeSupCall = 12,  // inlined call: abstract_origin (ref_sup4), low_pc, high_pc, call_file, call_line
    kCodeAltNamed = 13, // subprogram: name (GNU_strp_alt), low_pc, high_pc; children
    kCodePartial = 14,  // partial unit; children
    kCodeImport = 15,   // imported unit: import (ref_addr)
};

/* The abbreviations every crafted unit uses. */
Writer abbreviations() {
    Writer a;
    auto entry = [&](uint64_t code, uint64_t tag, bool children, std::vector<std::pair<uint64_t, uint64_t>> specs) {
        a.uleb(code).uleb(tag).u8(children);
        for (auto [name, form] : specs) a.uleb(name).uleb(form);
        a.uleb(0).uleb(0);
    };
    entry(kCodeUnit, 0x11, true, {{0x10, 0x17}, {0x11, 0x01}, {0x12, 0x07}, {0x03, 0x08}});
    entry(kCodeFunction, 0x2e, true, {{0x03, 0x0e}, {0x11, 0x01}, {0x12, 0x07}});
    entry(kCodeInlined, 0x1d, false, {{0x31, 0x13}, {0x11, 0x01}, {0x12, 0x07}, {0x58, 0x0b}, {0x59, 0x0b}});
    entry(kCodeAbstract, 0x2e, false, {{0x03, 0x08}});
    entry(kCodeRanged, 0x2e, true, {{0x03, 0x08}, {0x55, 0x17}});
    entry(kCodeVariable, 0x34, false, {{0x03, 0x0e}});
    entry(kCodeFar, 0x1d, false, {{0x31, 0x14}, {0x11, 0x01}, {0x12, 0x07}});
    entry(kCodeSpecified, 0x2e, false, {{0x47, 0x13}, {0x11, 0x01}, {0x12, 0x07}});
    entry(kCodeSibling, 0x2e, true, {{0x01, 0x13}, {0x03, 0x08}});
    entry(kCodeLinked, 0x1d, false, {{0x31, 0x10}, {0x11, 0x01}, {0x12, 0x07}, {0x58, 0x0b}, {0x59, 0x0b}});
    entry(kCodeAltCall, 0x1d, false, {{0x31, 0x1f20}, {0x11, 0x01}, {0x12, 0x07}, {0x58, 0x0b}, {0x59, 0x0b}});
    entry(kCodeSupCall, 0x1d, false, {{0x31, 0x1c}, {0x11, 0x01}, {0x12, 0x07}, {0x58, 0x0b}, {0x59, 0x0b}});
    entry(kCodeAltNamed, 0x2e, true, {{0x03, 0x1f21}, {0x11, 0x01}, {0x12, 0x07}});
    entry(kCodePartial, 0x3c, true, {});
    entry(kCodeImport, 0x3d, false, {{0x18, 0x10}});
    a.uleb(0);
    return a;
}

/* A .debug_aranges of one unit holding [start, start + size). */
Writer arangesOf(uint32_t unit, uint64_t start, uint64_t size) {
    Writer r;
    r.u32(0).u16(2).u32(unit).u8(8).u8(0).u32(0);
    r.u64(start).u64(size).u64(0).u64(0);
    r.put32(0, static_cast<uint32_t>(r.size() - 4));
    return r;
}

/* A unit's header and compile unit entry, covering [0x1000, 0x2000). */
size_t beginUnit(Writer &info) {
    size_t start = info.size();
    info.u32(0).u16(5).u8(1).u8(8).u32(0);
    info.uleb(kCodeUnit).u32(0).u64(0x1000).u64(0x1000).text("unit.c");
    return start;
}
void endUnit(Writer &info, size_t start) {
    info.u8(0);
    info.put32(start, static_cast<uint32_t>(info.size() - start - 4));
}

struct Dwarf {
    Writer info, abbrev = abbreviations(), aranges = arangesOf(0, 0x1000, 0x1000), rnglists, str, lineStr;
    // A supplementary file's sections; none when its .debug_info is empty.
    Writer supInfo, supAbbrev = abbreviations(), supStr;
};

/* One unit: "outer" at [0x1000, 0x1100), and "helper" inlined into it at
** [0x1010, 0x1020), called from line 7 of file 1. */
Dwarf wellFormed() {
    Dwarf d;
    d.str.text("").text("outer");
    size_t unit = beginUnit(d.info);
    d.info.uleb(kCodeFunction).u32(1).u64(0x1000).u64(0x100);
    size_t origin = d.info.size();
    d.info.uleb(kCodeInlined).u32(0).u64(0x1010).u64(0x10).u8(1).u8(7);
    d.info.u8(0);
    d.info.put32(origin + 1, static_cast<uint32_t>(d.info.size() - unit));
    d.info.uleb(kCodeAbstract).text("helper");
    endUnit(d.info, unit);
    return d;
}

/* A section's bytes at the end of a mapping, right before a page that
** cannot be read: a read past the section faults in any build. */
class Guarded {
public:
    explicit Guarded(const std::vector<uint8_t> &bytes) {
        size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        span_ = (bytes.size() + page - 1) / page * page + page;
        base_ = static_cast<uint8_t *>(mmap(nullptr, span_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        uint8_t *guard = base_ + span_ - page;
        if (!bytes.empty()) memcpy(guard - bytes.size(), bytes.data(), bytes.size());
        mprotect(guard, page, PROT_NONE);
        bytes_ = Bytes{guard - bytes.size(), bytes.size()};
    }
    ~Guarded() { munmap(base_, span_); }
    Guarded(const Guarded &) = delete;
    Guarded &operator=(const Guarded &) = delete;
    Bytes bytes() const { return bytes_; }

private:
    uint8_t *base_;
    size_t span_;
    Bytes bytes_;
};

/* What one reader tells of each address in turn: "-" when it cannot
** tell, else the chain's names outermost first, each inlined one with
** its call's line. */
std::vector<std::string> chainsAt(const Dwarf &d, const std::vector<uint64_t> &addresses) {
    Guarded info(d.info.b), abbrev(d.abbrev.b), aranges(d.aranges.b), rnglists(d.rnglists.b), str(d.str.b),
        lineStr(d.lineStr.b);
    Guarded supInfo(d.supInfo.b), supAbbrev(d.supAbbrev.b), supStr(d.supStr.b);
    UnitReader reader, sup;
    if (!d.supInfo.b.empty()) {
        if (!sup.open(UnitSections{supInfo.bytes(), supAbbrev.bytes(), {}, {}, supStr.bytes(), {}, {}, {}, {}}))
            return std::vector<std::string>(addresses.size(), "supplement not opened");
        reader.setSupplement(&sup);
    }
    if (!reader.open(UnitSections{info.bytes(), abbrev.bytes(), aranges.bytes(), rnglists.bytes(), str.bytes(),
                                  lineStr.bytes(), {}, {}, {}}))
        return std::vector<std::string>(addresses.size(), "not opened");
    std::vector<std::string> chains;
    for (uint64_t address : addresses) {
        FunctionChain chain;
        if (!reader.functionsAt(address, &chain)) {
            chains.push_back("-");
            continue;
        }
        std::string out;
        for (size_t k = 0; k < chain.count; k++) {
            out += k == 0 ? "" : " ";
            out += chain.name[k] != nullptr ? chain.name[k] : "?";
            if (k > 0) out += ":" + std::to_string(chain.callLine[k]);
        }
        chains.push_back("[" + out + "]");
    }
    return chains;
}

std::string chainAt(const Dwarf &d, uint64_t address) { return chainsAt(d, {address})[0]; }

TEST(UnitReaderCrafted, ReadsTheWellFormedUnit) {
    Dwarf d = wellFormed();
    EXPECT_EQ(chainAt(d, 0x1015), "[outer helper:7]");
    EXPECT_EQ(chainAt(d, 0x1050), "[outer]");
    EXPECT_EQ(chainAt(d, 0x1800), "[]");  // in the unit, in no function
    EXPECT_EQ(chainAt(d, 0x3000), "-");   // in no unit
}

/* "split" in two ranges, [0x1000, 0x1010) and [0x1100, 0x1110), with
** "helper" inlined into its second at [0x1100, 0x1108) from line 7;
** "middle" between them at [0x1050, 0x1060), after it in the unit. */
Dwarf splitAroundAnother() {
    Dwarf d;
    d.str.text("").text("middle");
    d.rnglists.u8(4).uleb(0).uleb(0x10).u8(4).uleb(0x100).uleb(0x110).u8(0);  // offset_pair from the unit's low_pc
    size_t unit = beginUnit(d.info);
    d.info.uleb(kCodeRanged).text("split").u32(0);
    size_t origin = d.info.size();
    d.info.uleb(kCodeInlined).u32(0).u64(0x1100).u64(0x8).u8(1).u8(7);
    d.info.u8(0);
    d.info.uleb(kCodeFunction).u32(1).u64(0x1050).u64(0x10).u8(0);
    d.info.put32(origin + 1, static_cast<uint32_t>(d.info.size() - unit));
    d.info.uleb(kCodeAbstract).text("helper");
    endUnit(d.info, unit);
    return d;
}

/* A reader keeps the functions of a unit it read for the look-ups after:
** the chain of each address is the same in whatever order they come. */
TEST(UnitReaderCrafted, ChainsDoNotDependOnTheOrderOfLookUps) {
    Dwarf d = splitAroundAnother();
    const std::vector<uint64_t> addresses = {0x1005, 0x1055, 0x1104, 0x110c, 0x1080, 0x1800};
    const std::vector<std::string> expected = {"[split]", "[middle]", "[split helper:7]", "[split]", "[]", "[]"};
    const std::vector<std::vector<size_t>> orders = {
        {0, 1, 2, 3, 4, 5}, {5, 4, 3, 2, 1, 0}, {1, 0, 3, 2, 5, 4}, {4, 1, 2, 0, 5, 3}, {2, 0, 1, 5, 3, 4}};
    for (const std::vector<size_t> &order : orders) {
        std::vector<uint64_t> asked;
        for (size_t i : order) asked.push_back(addresses[i]);
        std::vector<std::string> got = chainsAt(d, asked);
        for (size_t k = 0; k < order.size(); k++)
            EXPECT_EQ(got[k], expected[order[k]]) << std::hex << addresses[order[k]] << " as look-up " << k;
    }
}

/* More units than a reader keeps what it read of, looked up round and
** round: each unit's function and inlined call every time. */
TEST(UnitReaderCrafted, UnitsLookedUpInTurnKeepTheirChains) {
    Dwarf d;
    d.str.text("");
    constexpr int kUnits = 11;
    std::vector<size_t> units;
    for (int i = 0; i < kUnits; i++) {
        size_t unit = beginUnit(d.info);
        units.push_back(unit);
        uint64_t low = 0x1000 + 0x100 * static_cast<uint64_t>(i);
        d.info.uleb(kCodeRanged).text(("f" + std::to_string(i)).c_str()).u32(static_cast<uint32_t>(d.rnglists.size()));
        d.rnglists.u8(7).u64(low).uleb(0x100).u8(0);  // start_length
        size_t origin = d.info.size();
        d.info.uleb(kCodeInlined).u32(0).u64(low + 0x10).u64(0x10).u8(1).u8(static_cast<uint64_t>(i + 1));
        d.info.u8(0);
        d.info.put32(origin + 1, static_cast<uint32_t>(d.info.size() - unit));
        d.info.uleb(kCodeAbstract).text(("g" + std::to_string(i)).c_str());
        endUnit(d.info, unit);
    }
    // One set of ranges per unit, each its hundred bytes.
    d.aranges = Writer{};
    for (int i = 0; i < kUnits; i++) {
        Writer one = arangesOf(static_cast<uint32_t>(units[i]), 0x1000 + 0x100 * static_cast<uint64_t>(i), 0x100);
        d.aranges.b.insert(d.aranges.b.end(), one.b.begin(), one.b.end());
    }
    std::vector<uint64_t> asked;
    std::vector<std::string> expected;
    for (int round = 0; round < 3; round++)
        for (int i = 0; i < kUnits; i++) {
            int j = (i * 4) % kUnits;  // each unit once a round, none next to the one before
            uint64_t low = 0x1000 + 0x100 * static_cast<uint64_t>(j);
            asked.push_back(low + 0x18 + static_cast<uint64_t>(round));
            expected.push_back("[f" + std::to_string(j) + " g" + std::to_string(j) + ":" + std::to_string(j + 1) + "]");
            asked.push_back(low + 0x40 + static_cast<uint64_t>(round));
            expected.push_back("[f" + std::to_string(j) + "]");
        }
    EXPECT_EQ(chainsAt(d, asked), expected);
}

/* Objects linked from compilers that do and that do not write
** .debug_aranges: a unit the table leaves out is found by its own ranges. */
TEST(UnitReaderCrafted, AUnitLeftOutOfTheArangesIsFoundByItsRanges) {
    Dwarf d;
    d.str.text("").text("listed").text("unlisted");
    size_t first = beginUnit(d.info);
    d.info.uleb(kCodeFunction).u32(1).u64(0x1000).u64(0x100).u8(0);
    endUnit(d.info, first);
    size_t second = d.info.size();
    d.info.u32(0).u16(5).u8(1).u8(8).u32(0);
    d.info.uleb(kCodeUnit).u32(0).u64(0x3000).u64(0x1000).text("other.c");
    d.info.uleb(kCodeFunction).u32(8).u64(0x3000).u64(0x100).u8(0);
    endUnit(d.info, second);
    d.aranges = arangesOf(static_cast<uint32_t>(first), 0x1000, 0x1000);
    EXPECT_EQ(chainsAt(d, {0x1010, 0x3010, 0x5000}), (std::vector<std::string>{"[listed]", "[unlisted]", "-"}));
}

/* Two units, as link-time optimisation writes them: "helper" in the
** first, and "outer" in the second with helper inlined into it, named by
** a reference by section offset to `target` (the helper's entry when 0). */
Dwarf linkedUnits(uint64_t target = 0) {
    Dwarf d;
    d.str.text("").text("outer");
    size_t first = beginUnit(d.info);
    size_t helper = d.info.size();
    d.info.uleb(kCodeAbstract).text("helper");
    endUnit(d.info, first);
    size_t second = beginUnit(d.info);
    d.info.uleb(kCodeFunction).u32(1).u64(0x1000).u64(0x100);
    d.info.uleb(kCodeLinked).u32(static_cast<uint32_t>(target != 0 ? target : helper)).u64(0x1010).u64(0x10).u8(1).u8(7);
    d.info.u8(0);
    endUnit(d.info, second);
    d.aranges = arangesOf(static_cast<uint32_t>(second), 0x1000, 0x1000);
    return d;
}

TEST(UnitReaderCrafted, ANameInAnotherUnitIsFoundByItsOffset) {
    EXPECT_EQ(chainAt(linkedUnits(), 0x1015), "[outer helper:7]");
    EXPECT_EQ(chainAt(linkedUnits(), 0x1050), "[outer]");
}

/* The well-formed unit in 64-bit DWARF: its length after an escape, and
** its offsets into other sections of eight bytes. */
TEST(UnitReaderCrafted, ReadsA64BitUnit) {
    Dwarf d;
    d.str.text("").text("outer");
    d.info.u32(0xffffffffu).u64(0).u16(5).u8(1).u8(8).u64(0);
    d.info.uleb(kCodeUnit).u64(0).u64(0x1000).u64(0x1000).text("unit.c");
    d.info.uleb(kCodeFunction).u64(1).u64(0x1000).u64(0x100);
    size_t origin = d.info.size();
    d.info.uleb(kCodeInlined).u32(0).u64(0x1010).u64(0x10).u8(1).u8(7);
    d.info.u8(0);
    d.info.put32(origin + 1, static_cast<uint32_t>(d.info.size()));
    d.info.uleb(kCodeAbstract).text("helper");
    d.info.u8(0);
    uint64_t length = d.info.size() - 12;
    memcpy(&d.info.b[4], &length, 8);
    EXPECT_EQ(chainAt(d, 0x1015), "[outer helper:7]");
    EXPECT_EQ(chainAt(d, 0x3000), "-");
}

/* "outer" at [0x1000, 0x1100) with a call inlined at [0x1010, 0x1020)
** from line 7 whose function's entry is at `target` of a supplementary
** file (`form` kCodeAltCall or kCodeSupCall); 0: "helper" there, in a
** partial unit after one other. The outer function's name is the
** supplementary file's text at `name` when that is not 0. */
Dwarf supplemented(uint64_t form = kCodeAltCall, uint32_t target = 0, uint32_t name = 0) {
    Dwarf d;
    d.supStr.text("").text("outer");
    size_t first = d.supInfo.size();
    d.supInfo.u32(0).u16(5).u8(3).u8(8).u32(0).uleb(kCodePartial).uleb(kCodeAbstract).text("other");
    endUnit(d.supInfo, first);
    size_t second = d.supInfo.size();
    d.supInfo.u32(0).u16(5).u8(3).u8(8).u32(0).uleb(kCodePartial);
    size_t helper = d.supInfo.size();
    d.supInfo.uleb(kCodeAbstract).text("helper");
    endUnit(d.supInfo, second);
    d.str.text("").text("outer");
    size_t unit = beginUnit(d.info);
    if (name != 0) d.info.uleb(kCodeAltNamed).u32(name).u64(0x1000).u64(0x100);
    else d.info.uleb(kCodeFunction).u32(1).u64(0x1000).u64(0x100);
    d.info.uleb(form).u32(target != 0 ? target : static_cast<uint32_t>(helper)).u64(0x1010).u64(0x10).u8(1).u8(7);
    d.info.u8(0);
    endUnit(d.info, unit);
    return d;
}

/* Entries that refer into a supplementary file, by the GNU forms and by
** DWARF 5's, read through a reader of that file. */
TEST(UnitReaderCrafted, NamesInASupplementaryFileAreFoundByTheirOffsets) {
    EXPECT_EQ(chainAt(supplemented(kCodeAltCall), 0x1015), "[outer helper:7]");
    EXPECT_EQ(chainAt(supplemented(kCodeSupCall), 0x1015), "[outer helper:7]");
    EXPECT_EQ(chainAt(supplemented(kCodeAltCall, 0, 1), 0x1015), "[outer helper:7]");
    EXPECT_EQ(chainAt(supplemented(kCodeAltCall), 0x1050), "[outer]");
}

/* A unit of no function of its own that imports a partial unit holding
** the well-formed unit's functions; the import names `target` when that
** is not 0, the importing unit itself when it is 1. */
Dwarf imported(uint32_t target = 0) {
    Dwarf d;
    d.str.text("").text("outer");
    size_t partial = d.info.size();
    d.info.u32(0).u16(5).u8(3).u8(8).u32(0).uleb(kCodePartial);
    d.info.uleb(kCodeFunction).u32(1).u64(0x1000).u64(0x100);
    size_t origin = d.info.size();
    d.info.uleb(kCodeInlined).u32(0).u64(0x1010).u64(0x10).u8(1).u8(7);
    d.info.u8(0);
    d.info.put32(origin + 1, static_cast<uint32_t>(d.info.size() - partial));
    d.info.uleb(kCodeAbstract).text("helper");
    endUnit(d.info, partial);
    size_t unit = beginUnit(d.info);
    d.info.uleb(kCodeImport).u32(target == 1 ? static_cast<uint32_t>(unit) : target != 0 ? target : static_cast<uint32_t>(partial));
    endUnit(d.info, unit);
    d.aranges = arangesOf(static_cast<uint32_t>(unit), 0x1000, 0x1000);
    return d;
}

TEST(UnitReaderCrafted, FunctionsOfAnImportedPartialUnitAreFound) {
    EXPECT_EQ(chainAt(imported(), 0x1015), "[outer helper:7]");
    EXPECT_EQ(chainAt(imported(), 0x1050), "[outer]");
    EXPECT_EQ(chainAt(imported(), 0x1800), "[]");
}

/* `count` units without .debug_aranges, the i-th covering 0x100 bytes from 0x1000 + 0x100 * i. */
Writer unitsOf(int count) {
    Writer info;
    for (int i = 0; i < count; i++) {
        size_t start = info.size();
        info.u32(0).u16(5).u8(1).u8(8).u32(0);
        info.uleb(kCodeUnit).u32(0).u64(0x1000 + 0x100 * static_cast<uint64_t>(i)).u64(0x100).text("unit.c");
        endUnit(info, start);
    }
    return info;
}

/* A reader opened on a few units and then on many finds every unit of
** the second: its index of units is made for the sections it reads now. */
TEST(UnitReaderCrafted, AReaderOpenedAgainOnMoreUnitsFindsEachOfThem) {
    Writer abbrev = abbreviations(), few = unitsOf(1), many = unitsOf(200);
    UnitReader reader;
    FunctionChain chain;
    ASSERT_TRUE(reader.open(UnitSections{{few.b.data(), few.size()}, {abbrev.b.data(), abbrev.size()}, {}, {}, {}, {}, {}, {}, {}}));
    EXPECT_TRUE(reader.functionsAt(0x1010, &chain));
    ASSERT_TRUE(reader.open(UnitSections{{many.b.data(), many.size()}, {abbrev.b.data(), abbrev.size()}, {}, {}, {}, {}, {}, {}, {}}));
    for (uint64_t i : {0, 100, 199}) {
        EXPECT_TRUE(reader.functionsAt(0x1010 + 0x100 * i, &chain)) << i;
        EXPECT_EQ(chain.count, 0u);
    }
}

struct Hostile {
    const char *name;
    std::function<Dwarf()> make;
    uint64_t address;
    const char *expected;
};

std::ostream &operator<<(std::ostream &os, const Hostile &h) { return os << h.name; }

const Hostile kHostile[] = {
    // A unit's length that ends it inside its own header, at the end of
    // the section: its entries are not looked for past the unit.
    {"UnitShorterThanItsHeader",
     [] {
         Dwarf d;
         d.info.u32(4).u16(5).u8(1).u8(8).u32(0);
         return d;
     },
     0x1015, "-"},
    // A reference (ref8) so large that adding the unit's offset wraps
    // around to an entry of the unit before it.
    {"ReferenceWrappingAroundToAnotherUnit",
     [] {
         Dwarf d = wellFormed();
         size_t first = beginUnit(d.info);
         size_t other = d.info.size() - first;
         d.info.uleb(kCodeAbstract).text("other");
         endUnit(d.info, first);
         size_t second = beginUnit(d.info);
         d.info.uleb(kCodeFunction).u32(1).u64(0x1000).u64(0x100);
         d.info.uleb(kCodeFar).u64(0 - second + first + other).u64(0x1010).u64(0x10);
         d.info.u8(0);
         endUnit(d.info, second);
         d.aranges = arangesOf(static_cast<uint32_t>(second), 0x1000, 0x1000);
         return d;
     },
     0x1015, "-"},
    // An abbreviation of far more attributes than compilers write: every
    // entry of it would cost them all, and entries take a byte.
    {"AbbreviationOfTooManyAttributes",
     [] {
         Dwarf d = wellFormed();
         d.abbrev.b.pop_back();
         d.abbrev.uleb(10).uleb(0x34).u8(0);
         for (int i = 0; i < 1000; i++) d.abbrev.uleb(0x3f).uleb(0x19);  // external, flag_present
         d.abbrev.uleb(0).uleb(0).uleb(0);
         return d;
     },
     0x1015, "-"},
    // Range lists longer than a look-up reads in all.
    {"RangeListLongerThanALookUpReads",
     [] {
         Dwarf d;
         for (int i = 0; i < (1 << 20); i++) d.rnglists.u8(4).uleb(0x800).uleb(0x801);  // offset_pair
         d.rnglists.u8(0);
         size_t unit = beginUnit(d.info);
         d.info.uleb(kCodeRanged).text("ranged").u32(0).u8(0);
         endUnit(d.info, unit);
         return d;
     },
     0x1015, "-"},
    // A sibling that points back at its own entry, and a specification
    // that names its own entry: neither is followed round.
    {"SiblingPointingBack",
     [] {
         Dwarf d;
         size_t unit = beginUnit(d.info);
         size_t self = d.info.size() - unit;
         d.info.uleb(kCodeSibling).u32(self).text("loop").u8(0);
         d.info.uleb(kCodeFunction).u32(1).u64(0x1000).u64(0x100).u8(0);
         endUnit(d.info, unit);
         d.str.text("").text("outer");
         return d;
     },
     0x1015, "[outer]"},
    {"SpecificationOfItself",
     [] {
         Dwarf d;
         size_t unit = beginUnit(d.info);
         d.info.uleb(kCodeSpecified).u32(d.info.size() - unit).u64(0x1000).u64(0x100);
         endUnit(d.info, unit);
         return d;
     },
     0x1015, "[?]"},
    // An aranges tuple whose end wraps past the top of the address space:
    // below the unit's own ranges, no unit holds the address.
    {"ArangesTupleThatWraps",
     [] {
         Dwarf d = wellFormed();
         d.aranges = arangesOf(0, 0xfffffffffffff000ull, 0x2000);
         return d;
     },
     0x800, "-"},
    // An abbreviation code beyond those the reader keeps.
    {"AbbreviationCodeOutOfRange",
     [] {
         Dwarf d = wellFormed();
         d.abbrev.b.pop_back();
         d.abbrev.uleb(1u << 30).uleb(0x34).u8(0).uleb(0).uleb(0).uleb(0);
         return d;
     },
     0x1015, "-"},
    // A block whose length (a ten-byte ULEB128) runs past the section.
    {"BlockLongerThanTheSection",
     [] {
         Dwarf d = wellFormed();
         d.abbrev.b.pop_back();
         d.abbrev.uleb(10).uleb(0x2e).u8(0).uleb(0x02).uleb(0x09).uleb(0).uleb(0).uleb(0);  // location, block
         d.info = Writer{};
         size_t unit = beginUnit(d.info);
         d.info.uleb(10).uleb(~uint64_t{0});
         d.info.put32(unit, static_cast<uint32_t>(d.info.size() - unit - 4));
         return d;
     },
     0x1015, "-"},
    // References by section offset that name no entry: the header of a
    // unit keeps the call, unnamed; a place past the section's end is
    // damage, and the reader cannot tell.
    {"ReferenceToAUnitsHeader", [] { return linkedUnits(1); }, 0x1015, "[outer ?:7]"},
    {"ReferencePastTheSection", [] { return linkedUnits(0xfffffff0u); }, 0x1015, "-"},
    // Without the supplementary file its entries' forms cannot be read:
    // the reader cannot tell, as for a form it does not know.
    {"SupplementaryFormWithoutTheFile",
     [] {
         Dwarf d = supplemented();
         d.supInfo = Writer{};
         return d;
     },
     0x1015, "-"},
    // References into the supplementary file that name no entry there: its
    // unit's header, past its end, its entry's own first byte's middle;
    // the call keeps its place, unnamed.
    {"SupplementaryReferenceToAUnitsHeader", [] { return supplemented(kCodeAltCall, 4); }, 0x1015, "[outer ?:7]"},
    {"SupplementaryReferencePastItsEnd", [] { return supplemented(kCodeSupCall, 0xfffffff0u); }, 0x1015,
     "[outer ?:7]"},
    // A text past the end of the supplementary file's strings, as one past
    // .debug_str: the entry is damaged.
    {"SupplementaryTextPastItsStrings", [] { return supplemented(kCodeAltCall, 0, 0xffffu); }, 0x1015, "-"},
    // The supplementary file's entry refers on by a form of a
    // supplementary file, which that file has none of.
    {"SupplementaryEntryReferringToASupplement",
     [] {
         Dwarf d = supplemented(kCodeAltCall, 0);
         size_t unit = d.supInfo.size();
         d.supInfo.u32(0).u16(5).u8(3).u8(8).u32(0).uleb(kCodePartial);
         d.supInfo.uleb(kCodeAltCall).u32(static_cast<uint32_t>(unit + 13)).u64(0).u64(0).u8(1).u8(1);
         endUnit(d.supInfo, unit);
         d.info = Writer{};
         size_t main = beginUnit(d.info);
         d.info.uleb(kCodeFunction).u32(1).u64(0x1000).u64(0x100);
         d.info.uleb(kCodeAltCall).u32(static_cast<uint32_t>(unit + 13)).u64(0x1010).u64(0x10).u8(1).u8(7);
         d.info.u8(0);
         endUnit(d.info, main);
         return d;
     },
     0x1015, "[outer ?:7]"},
    // A unit that imports itself, or a place past the section: no
    // function holds the address.
    {"UnitImportingItself", [] { return imported(1); }, 0x1015, "[]"},
    {"ImportPastTheSection", [] { return imported(0xfffffff0u); }, 0x1015, "[]"},
    // Entries nested deeper than any compiler writes them.
    {"NestingTooDeep",
     [] {
         Dwarf d;
         size_t unit = beginUnit(d.info);
         for (int i = 0; i < 1000; i++) d.info.uleb(kCodeRanged).text("").u32(0);
         endUnit(d.info, unit);
         d.rnglists.u8(0);
         return d;
     },
     0x1015, "-"},
};

class UnitReaderHostile : public testing::TestWithParam<Hostile> {};

TEST_P(UnitReaderHostile, EndsTheLookUpWithinTheSections) {
    Dwarf d = GetParam().make();
    EXPECT_EQ(chainAt(d, GetParam().address), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Sections, UnitReaderHostile, testing::ValuesIn(kHostile),
                         [](const testing::TestParamInfo<Hostile> &info) { return std::string(info.param.name); });

/* Many entries naming a text at the start of a long .debug_str: each name
** is found without a search of the section, so the look-up ends at once
** (searching the section for each took hours). */
TEST(UnitReaderCrafted, NamesInALongStringSectionAreNotSearchedForEachEntry) {
    test::ChildResult r = test::runInChild(
        [] {
            Dwarf d;
            d.str.b.assign(32u << 20, 'a');
            d.str.b.push_back(0);
            d.str.text("outer");
            size_t unit = beginUnit(d.info);
            for (int i = 0; i < 100000; i++) d.info.uleb(kCodeVariable).u32(0);
            d.info.uleb(kCodeFunction).u32((32u << 20) + 1).u64(0x1000).u64(0x100).u8(0);
            endUnit(d.info, unit);
            return chainAt(d, 0x1015) == "[outer]" ? 0 : 1;
        },
        {}, 60);
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

}  // namespace
}  // namespace zdiag::imagehlp
