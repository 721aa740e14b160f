// The reader of large DWARF on crafted line tables: hostile counts and indexes end the look-up, in time and soundly.
#include <gtest/gtest.h>
#include <stdint.h>

#include <string>

#include "platform/imagehlp/arena/map_arena.h"
#include "platform/imagehlp/dwarf/line_reader.h"
#include "platform/imagehlp/dwarf/line_table.h"
#include "platform/imagehlp/elf/mapped_elf.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tiny_elf.h"

namespace zdiag::imagehlp {
namespace {

using test::describe;
using test::runInChild;

// The most an unsigned LEB128 number of ten bytes holds.
const std::string kHugeUleb = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01";

std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char *>(&v), 2); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char *>(&v), 4); }
std::string u64(uint64_t v) { return std::string(reinterpret_cast<const char *>(&v), 8); }

// One sequence: line 10 over [0x1000, 0x1010), in file 1; `rows` in
// place of the one row, when given.
std::string program(const std::string &rows = "") {
    std::string p;
    p += std::string("\x00\x09\x02", 3) + u64(0x1000);  // DW_LNE_set_address
    if (rows.empty()) {
        p += std::string("\x03\x09", 2);  // DW_LNS_advance_line 9
        p += "\x01";                       // DW_LNS_copy
    } else {
        p += rows;
    }
    p += std::string("\x02\x10", 2);                     // DW_LNS_advance_pc 16
    p += std::string("\x00\x01\x01", 3);                 // DW_LNE_end_sequence
    return p;
}

// The fields from minimum_instruction_length to the standard opcode lengths.
std::string commonHeader(bool withMaxOps) {
    std::string h = "\x01";
    if (withMaxOps) h += "\x01";
    h += "\x01\xfb\x0e\x0d";  // default_is_stmt, line_base -5, line_range 14, opcode_base 13
    h += std::string("\x00\x01\x01\x01\x01\x00\x00\x00\x01\x00\x00\x01", 12);
    return h;
}

// A version 4 unit whose one file "f.c" names directory `directory` (uleb).
std::string unitV4(const std::string &directory, const std::string &rows = "") {
    std::string tables = commonHeader(true) + std::string("/src\0\0", 6) + std::string("f.c\0", 4) + directory +
                         std::string("\0\0\0", 3);
    std::string afterLength = u16(4) + u32(static_cast<uint32_t>(tables.size())) + tables + program(rows);
    return u32(static_cast<uint32_t>(afterLength.size())) + afterLength;
}

// A version 5 unit with `formats` and `count` as its directory table's.
std::string unitV5(const std::string &formatsAndCount) {
    std::string tables = commonHeader(true) + formatsAndCount +
                         // files: one format (path, string); entries 0 and 1, as the
                         // line program's file register starts at 1
                         std::string("\x01\x01\x08\x02", 4) + std::string("f.c\0f.c\0", 8);
    std::string afterLength = u16(5) + std::string("\x08\x00", 2) + u32(static_cast<uint32_t>(tables.size())) + tables +
                              program();
    return u32(static_cast<uint32_t>(afterLength.size())) + afterLength;
}

struct Lookup {
    bool opened = false, found = false;
    std::string file;
    int line = 0;
};

/* Opens a reader on a file of these lines and looks up an address of the sequence. */
Lookup lookUp(const test::TempDir &dir, const std::string &lines) {
    std::string path = dir.file("crafted.debug");
    test::writeFile(path, test::tinyElf({{".debug_info", std::string(16, '\0')}, {".debug_line", lines}}));
    Lookup r;
    LineReader *reader = openLineReader(path.c_str(), nullptr);
    r.opened = reader != nullptr;
    const char *file = nullptr;
    uintptr_t runStart = 0;
    if (reader != nullptr && readerLine(reader, 0x1004, &file, &r.line, &runStart)) {
        r.found = true;
        r.file = file;
    }
    return r;
}

/* A line table read straight from a file whose one section holds these lines. */
struct CraftedTable {
    test::TempDir dir;
    MappedElf elf;
    MapArena arena;
    SectionStream lines, none, alsoNone;
    LineTable table;
    bool open(const std::string &section) {
        std::string path = dir.file("crafted.debug");
        test::writeFile(path, test::tinyElf({{".debug_line", section}}));
        return elf.map(path.c_str()) && lines.open(elf, *elf.section(".debug_line"), &arena) &&
               table.open(&lines, &none, &alsoNone, &arena);
    }
};

TEST(CraftedLineTable, WellFormedUnitsOfBothForms) {
    test::TempDir dir;
    Lookup v4 = lookUp(dir, unitV4("\x01"));
    ASSERT_TRUE(v4.found);
    EXPECT_EQ(v4.file, "/src/f.c");
    EXPECT_EQ(v4.line, 10);
    // One format (path, string), one directory.
    Lookup v5 = lookUp(dir, unitV5(std::string("\x01\x01\x08\x01/src\0", 9)));
    ASSERT_TRUE(v5.found);
    EXPECT_EQ(v5.file, "/src/f.c");
    EXPECT_EQ(v5.line, 10);
}

/* A file's directory index is counted through the directory names one
** by one: an index of 2^64 must end at the table's end. */
TEST(CraftedLineTable, AHugeDirectoryIndexEndsAtTheTablesEnd) {
    test::ChildResult r = runInChild(
        [] {
            test::TempDir dir;
            lookUp(dir, unitV4(kHugeUleb));
            return 0;
        },
        {}, 20);
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

/* Index 3 lies past the table's one directory: the name after the table's
** end (the file's own) must not be taken for a directory. */
TEST(CraftedLineTable, ADirectoryIndexPastTheTableNamesNoDirectory) {
    test::TempDir dir;
    Lookup r = lookUp(dir, unitV4("\x03"));
    EXPECT_TRUE(!r.found || r.file == "f.c") << r.file;
}

/* A v5 table of entries with no formats has entries of no bytes: a huge
** count of them must not be walked one by one. */
TEST(CraftedLineTable, AnEntryTableWithoutFormatsEndsAtOnce) {
    test::ChildResult r = runInChild(
        [] {
            test::TempDir dir;
            Lookup found = lookUp(dir, unitV5("\x00" + kHugeUleb));
            return found.found ? 1 : 0;
        },
        {}, 20);
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

// The largest signed LEB128 number of ten bytes, 2^63 - 1.
const std::string kMaxSleb = "\xff\xff\xff\xff\xff\xff\xff\xff\xff\x00";

/* Line advances that carry the line register past what a line can be, by
** DW_LNS_advance_line and by a special opcode: no answer, rather than a
** line cut down to an int or arithmetic the language leaves undefined. */
TEST(CraftedLineTable, ALineRegisterPastAnyLineGivesNoLine) {
    const struct {
        const char *what;
        std::string rows;
    } cases[] = {
        {"advance_line twice", "\x03" + kMaxSleb + "\x03" + kMaxSleb + "\x01"},
        // To 2^63 - 1, then a special opcode of line advance 8.
        {"advance_line, then a special opcode", "\x03" + std::string("\xfd", 1) + kMaxSleb.substr(1) + "\x1a"},
        {"past an int", "\x03" + std::string("\x80\x80\x80\x80\x08", 5) + "\x01"},
    };
    test::TempDir dir;
    for (const auto &c : cases) {
        Lookup r = lookUp(dir, unitV4("\x01", c.rows));
        EXPECT_TRUE(r.opened) << c.what;
        EXPECT_TRUE(!r.found || (r.line > 0 && r.line < 10000)) << c.what << ": line " << r.line;
    }
}

}  // namespace
}  // namespace zdiag::imagehlp

namespace zdiag::imagehlp {
namespace {

/* Rows of lines 5, 0 and 7 at 0x1000, 0x1004 and 0x1008: the row of line 0
** answers with line 5 and the start of that row's run, where the function
** holding the address starts at or below that row, and not otherwise. */
TEST(CraftedLineTable, ARowOfLineZeroTakesTheLineBeforeItInItsFunction) {
    std::string rows = std::string("\x03\x04\x01", 3) +      // advance_line 4 (line 5), copy
                       std::string("\x02\x04\x03\x7b\x01", 5) +  // advance_pc 4, advance_line -5 (line 0), copy
                       std::string("\x02\x04\x03\x07\x01", 5);   // advance_pc 4, advance_line 7, copy
    CraftedTable crafted;
    ASSERT_TRUE(crafted.open(unitV4("\x01", rows)));
    LineTable &table = crafted.table;
    struct Case {
        uintptr_t address, floor;
        bool found;
        int line;
        uintptr_t runStart;
    } cases[] = {
        {0x1006, 0x1000, true, 5, 0x1000},  // line 0: the row before, in the function
        {0x1006, 0x0fff, true, 5, 0x1000},
        {0x1006, 0x1001, false, 0, 0},      // that row lies before the function
        {0x1009, 0x1001, true, 7, 0x1008},  // a row of its own line needs no floor
        {0x1002, 0x1000, true, 5, 0x1000},
    };
    for (const Case &c : cases) {
        const char *file = nullptr;
        int line = 0;
        uintptr_t runStart = 0;
        EXPECT_EQ(table.find(c.address, c.floor, &file, &line, &runStart), c.found) << std::hex << c.address;
        if (!c.found) continue;
        EXPECT_EQ(line, c.line) << std::hex << c.address;
        EXPECT_EQ(runStart, c.runStart) << std::hex << c.address;
    }
    // Without the function's start no line is borrowed.
    const char *file;
    int line;
    uintptr_t runStart;
    EXPECT_FALSE(table.find(0x1005, &file, &line, &runStart));
}

}  // namespace
}  // namespace zdiag::imagehlp

namespace zdiag::imagehlp {
namespace {

/* A unit of one sequence at `address`, of line 10 + `advance`. */
std::string unitAt(uint64_t address, char advance) {
    std::string unit = unitV4("\x01", std::string("\x03", 1) + std::string(1, static_cast<char>(9 + advance)) + "\x01");
    std::string from = u64(0x1000);
    unit.replace(unit.find(from), from.size(), u64(address));
    return unit;
}

/* Three programs, of lines 10, 20 and 30 at 0x1000, 0x2000 and 0x3000: a
** look-up that names the program of the unit holding the address reads
** it first, and any other offset named (another program's, one inside a
** program, one past the section) answers as the walk in order does. */
TEST(CraftedLineTable, TheProgramAUnitNamesIsReadFirstAndNoOtherChangesAnAnswer) {
    std::string first = unitAt(0x1000, 0), second = unitAt(0x2000, 10), third = unitAt(0x3000, 20);
    std::string section = first + second + third;
    size_t thirdAt = first.size() + second.size();
    const struct {
        const char *what;
        size_t program;
    } hints[] = {
        {"the unit's own", thirdAt},
        {"another program", first.size()},
        {"the first program", 0},
        {"inside a program", thirdAt + 5},
        {"past the section", section.size() + 100},
        {"none", LineTable::kNoProgram},
    };
    for (const auto &h : hints) {
        CraftedTable crafted;
        ASSERT_TRUE(crafted.open(section));
        LineTable &table = crafted.table;
        ASSERT_TRUE(table.start());
        const char *file = nullptr;
        int line = 0;
        uintptr_t runStart = 0;
        ASSERT_TRUE(table.find(0x3004, UINTPTR_MAX, 0, h.program, &file, &line, &runStart)) << h.what;
        EXPECT_EQ(line, 30) << h.what;
        EXPECT_STREQ(file, "/src/f.c") << h.what;
        EXPECT_EQ(runStart, 0x3000u) << h.what;
        // The walk in order steps over a program read before it, once.
        for (uintptr_t at : {0x2004, 0x1004, 0x3008}) {
            EXPECT_TRUE(table.find(at, UINTPTR_MAX, 10, &file, &line, &runStart)) << h.what << std::hex << at;
            EXPECT_EQ(line, static_cast<int>(at >> 12) * 10) << h.what << std::hex << at;
        }
        EXPECT_FALSE(table.broken()) << h.what;
    }
}

/* A malformed program before the unit's own: the unit's answers, and the
** walk in order still finds the table malformed. */
TEST(CraftedLineTable, AMalformedProgramBeforeTheUnitsOwnLeavesItsAnswer) {
    std::string first = unitAt(0x1000, 0), third = unitAt(0x3000, 20);
    std::string broken = unitAt(0x2000, 10);
    broken[4] = 9;  // version 9
    std::string section = first + broken + third;
    CraftedTable crafted;
    ASSERT_TRUE(crafted.open(section));
    LineTable &table = crafted.table;
    ASSERT_TRUE(table.start());
    const char *file = nullptr;
    int line = 0;
    uintptr_t runStart = 0;
    ASSERT_TRUE(table.find(0x3004, UINTPTR_MAX, 0, first.size() + broken.size(), &file, &line, &runStart));
    EXPECT_EQ(line, 30);
    EXPECT_FALSE(table.find(0x2004, &file, &line, &runStart));
    EXPECT_TRUE(table.broken());
}

}  // namespace
}  // namespace zdiag::imagehlp
