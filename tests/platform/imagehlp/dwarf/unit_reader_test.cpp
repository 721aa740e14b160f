// The reader of small DWARF by units against libbacktrace, address by address, on objects with inlined calls.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/imagehlp/dwarf/line_reader.h"
#include "platform/imagehlp/dwarf/unit_reader.h"
#include "platform/imagehlp/elf/mapped_elf.h"
#include "platform/imagehlp/symbols/object_table.h"
#include "platform/imagehlp/symbols/symbolize.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag::imagehlp {
namespace {

/* The start and size of the file's .text, as readelf tells them. */
bool textOf(const std::string &path, uintptr_t *start, uintptr_t *size) {
    std::istringstream out(test::commandOutput("readelf -SW '" + path + "'"));
    for (std::string row; std::getline(out, row);) {
        size_t at = row.find(" .text ");
        unsigned long address, offset, bytes;
        char type[32];
        if (at != std::string::npos &&
            sscanf(row.c_str() + at, " .text %31s %lx %lx %lx", type, &address, &offset, &bytes) == 4) {
            *start = address;
            *size = bytes;
            return true;
        }
    }
    return false;
}

// The symbol (readable: aliases such as a constructor's two names read
// the same) and the innermost line, as libbacktrace gives them too.
std::string symbolAndLine(const AddressSymbols &s) {
    char name[1024] = "-";
    if (s.name != nullptr) undecorateName(s.name, name, sizeof name, false);
    std::ostringstream out;
    out << name << " " << std::hex << s.start << " " << s.size << std::dec << " " << (s.file ? s.file : "-") << ":"
        << s.line;
    return out.str();
}

// The lines of an address, innermost first: the address's own, then
// each inlined function's call (addr2line names some files otherwise
// than gdb and libbacktrace do, so only lines are compared with it).
/* The names the object's symbol table gives each address: aliases such as
** a C function's public and internal names are one symbol, and which of
** them a reader picks is its own choice. */
std::map<uintptr_t, std::set<std::string>> symbolNames(const std::string &path) {
    std::map<uintptr_t, std::set<std::string>> names;
    std::istringstream out(test::commandOutput("nm --defined-only '" + path + "'"));
    for (std::string row; std::getline(out, row);) {
        std::istringstream fields(row);
        std::string address, type, name;
        if (fields >> address >> type >> name) names[std::stoul(address, nullptr, 16)].insert(name);
    }
    return names;
}

bool sameSymbol(const AddressSymbols &a, const AddressSymbols &b,
                const std::map<uintptr_t, std::set<std::string>> &names) {
    if (a.name == nullptr || b.name == nullptr || a.start != b.start || a.size != b.size) return false;
    if (a.line != b.line || std::string(a.file ? a.file : "-") != (b.file ? b.file : "-")) return false;
    auto at = names.find(a.start);
    return at != names.end() && at->second.count(a.name) > 0 && at->second.count(b.name) > 0;
}

std::string places(const AddressSymbols &s) {
    std::string out = std::to_string(s.line);
    for (size_t k = 0; k < s.inlineCount; k++) out += " | " + std::to_string(s.inlines[k].line);
    return out;
}

// The names of the inlined functions, innermost first.
std::string inlinedNames(const AddressSymbols &s) {
    std::string out;
    for (size_t k = 0; k < s.inlineCount; k++) out += std::string(s.inlines[k].name ? s.inlines[k].name : "-") + " ";
    return out;
}

/* The reference's names of the inlined functions, with the scopes the units
** put in front where the reference has none (libbacktrace gives a name
** without a linkage name as the entry has it, without its scopes). */
std::string referenceNames(const AddressSymbols &units, const AddressSymbols &reference) {
    std::string out;
    for (size_t k = 0; k < reference.inlineCount; k++) {
        std::string name = reference.inlines[k].name ? reference.inlines[k].name : "-";
        std::string qualified = units.inlines[k].name ? units.inlines[k].name : "-";
        bool scoped = qualified.size() > name.size() + 2 &&
                      qualified.compare(qualified.size() - name.size() - 2, std::string::npos, "::" + name) == 0;
        out += (scoped ? qualified : name) + " ";
    }
    return out;
}

/* addr2line's places of each address, in the form of places(). */
std::vector<std::string> addr2lineCalls(const std::string &path, const std::vector<uintptr_t> &addresses,
                                        const test::TempDir &dir) {
    std::string list = dir.file("addresses");
    {
        std::ofstream out(list);
        for (uintptr_t a : addresses) out << std::hex << "0x" << a << "\n";
    }
    std::istringstream out(test::commandOutput("addr2line -a -f -i -e '" + path + "' < '" + list + "'"));
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    auto flush = [&] {
        if (lines.empty()) return;
        // Pairs of function and place, innermost first.
        std::string text;
        for (size_t k = 1; k < lines.size(); k += 2) {
            std::string place = lines[k].substr(0, lines[k].find(" (discriminator"));
            text += (text.empty() ? "" : " | ") + place.substr(place.rfind(':') + 1);
        }
        calls.push_back(text);
        lines.clear();
    };
    for (std::string line; std::getline(out, line);) {
        if (line.rfind("0x", 0) == 0) {
            flush();
            continue;
        }
        lines.push_back(line);
    }
    flush();
    return calls;
}

void copyFile(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

class UnitsReader : public testing::TestWithParam<const char *> {};

/* Two copies of one object (two files, so each is read anew): one read by
** units, one by libbacktrace. Every few bytes of its code give the same
** symbol and line from both, the places of the inlined calls that
** addr2line gives (libbacktrace misses some), and where libbacktrace sees
** as many, the same inlined functions (with their scopes, which
** libbacktrace leaves out of a name that is not a linkage name). */
TEST_P(UnitsReader, AgreesWithLibbacktraceAndAddr2lineAcrossTheObjectsCode) {
    test::TempDir dir;
    std::string byUnits = dir.file("units.so"), byLibbacktrace = dir.file("libbacktrace.so");
    copyFile(GetParam(), byUnits);
    copyFile(GetParam(), byLibbacktrace);
    uintptr_t start = 0, size = 0;
    ASSERT_TRUE(textOf(byUnits, &start, &size));
    setUnitsRead(true);
    ASSERT_NE(lineReaderOf(fileObject(byUnits.c_str())), nullptr);
    setUnitsRead(false);
    ASSERT_EQ(lineReaderOf(fileObject(byLibbacktrace.c_str())), nullptr);
    std::vector<uintptr_t> addresses;
    for (uintptr_t a = start; a < start + size; a += 5) addresses.push_back(a);
    std::vector<std::string> expected = addr2lineCalls(byUnits, addresses, dir);
    ASSERT_EQ(expected.size(), addresses.size());
    std::map<uintptr_t, std::set<std::string>> names = symbolNames(byUnits);
    size_t inlined = 0;
    for (size_t i = 0; i < addresses.size(); i++) {
        AddressSymbols units, reference;
        bool known = symbolizeFileAddress(byUnits.c_str(), addresses[i], &units);
        ASSERT_EQ(known, symbolizeFileAddress(byLibbacktrace.c_str(), addresses[i], &reference)) << std::hex << addresses[i];
        if (!sameSymbol(units, reference, names)) {
            EXPECT_EQ(symbolAndLine(units), symbolAndLine(reference)) << std::hex << addresses[i];
        }
        if (units.file != nullptr) {
            EXPECT_EQ(places(units), expected[i]) << std::hex << addresses[i];
        }
        if (units.inlineCount == reference.inlineCount) {
            EXPECT_EQ(inlinedNames(units), referenceNames(units, reference)) << std::hex << addresses[i];
        }
        inlined += units.inlineCount > 0;
    }
    EXPECT_GT(inlined, addresses.size() / 20) << "too few inlined calls to tell";
}

/* A chain as text: each name, call file and line. */
std::string chainText(bool known, const FunctionChain &c) {
    if (!known) return "-";
    std::string out = "[";
    for (size_t k = 0; k < c.count; k++) {
        out += c.name[k] != nullptr ? c.name[k] : "?";
        if (k > 0) out += "@" + std::to_string(c.callFile[k]) + ":" + std::to_string(c.callLine[k]);
        out += " ";
    }
    return out + "]";
}

/* A reader keeps what it read of a unit for the look-ups after: the
** chain of an address is the same whichever were asked before it, in
** rising order, in falling order, or none. */
TEST_P(UnitsReader, ChainsDoNotDependOnTheLookUpsBefore) {
    MappedElf elf;
    ASSERT_TRUE(elf.map(GetParam()));
    uintptr_t start = 0, size = 0;
    ASSERT_TRUE(textOf(GetParam(), &start, &size));
    std::vector<uintptr_t> addresses;
    for (uintptr_t a = start; a < start + size; a += 5) addresses.push_back(a);
    UnitReader rising, falling;
    ASSERT_TRUE(rising.open(elf));
    ASSERT_TRUE(falling.open(elf));
    std::vector<std::string> up(addresses.size()), down(addresses.size());
    FunctionChain chain;
    for (size_t i = 0; i < addresses.size(); i++) up[i] = chainText(rising.functionsAt(addresses[i], &chain), chain);
    for (size_t i = addresses.size(); i-- > 0;)
        down[i] = chainText(falling.functionsAt(addresses[i], &chain), chain);
    size_t inlined = 0;
    for (size_t i = 0; i < addresses.size(); i++) {
        EXPECT_EQ(down[i], up[i]) << std::hex << addresses[i];
        inlined += up[i].find('@') != std::string::npos;
        if (i % 37 != 0) continue;
        UnitReader fresh;
        ASSERT_TRUE(fresh.open(elf));
        EXPECT_EQ(chainText(fresh.functionsAt(addresses[i], &chain), chain), up[i]) << std::hex << addresses[i];
    }
    EXPECT_GT(inlined, addresses.size() / 20) << "too few inlined calls to tell";
}

INSTANTIATE_TEST_SUITE_P(Objects, UnitsReader, testing::Values(ZDIAG_FIXTURE_INLINE, ZDIAG_OBJECT_PROVIDER),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return info.index == 0 ? std::string("InlineFixture") : std::string("Provider");
                         });

}  // namespace
}  // namespace zdiag::imagehlp
