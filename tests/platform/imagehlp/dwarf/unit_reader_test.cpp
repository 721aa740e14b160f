// The reader by units against addr2line and the symbol table, address by address, on objects with inlined calls.
#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <fstream>
#include <iterator>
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

/* The functions of the object's symbol table by start: their size and
** names (aliases such as a C function's public and internal names are one
** function, and which of them a reader picks is its own choice). */
struct TableFunction {
    uintptr_t size = 0;
    std::set<std::string> names;
};

std::map<uintptr_t, TableFunction> tableFunctions(const std::string &path) {
    std::map<uintptr_t, TableFunction> functions;
    std::istringstream out(test::commandOutput("nm -S --defined-only '" + path + "'"));
    for (std::string row; std::getline(out, row);) {
        std::istringstream fields(row);
        std::string address, size, type, name;
        if (!(fields >> address >> size >> type >> name) || (type != "t" && type != "T" && type != "W" && type != "i"))
            continue;
        TableFunction &f = functions[std::stoul(address, nullptr, 16)];
        f.size = std::max<uintptr_t>(f.size, std::stoul(size, nullptr, 16));
        f.names.insert(name);
    }
    return functions;
}

/* The symbol is the table's function that covers the address, when one
** does; no function of the table when none does. */
bool symbolOfTable(const AddressSymbols &s, uintptr_t address, const std::map<uintptr_t, TableFunction> &functions) {
    auto after = functions.upper_bound(address);
    bool covered = after != functions.begin() && address - std::prev(after)->first < std::prev(after)->second.size;
    if (!covered) return s.name == nullptr || s.size == 0;
    auto at = functions.find(s.start);
    return s.name != nullptr && at != functions.end() && at->second.names.count(s.name) > 0;
}

std::string places(const AddressSymbols &s) {
    std::string out = std::to_string(s.line);
    for (size_t k = 0; k < s.inlineCount; k++) out += " | " + std::to_string(s.inlines[k].line);
    return out;
}

// What addr2line tells of one address, innermost first.
struct Referee {
    std::string places;                  // in the form of places(); empty when it knows no line
    std::vector<std::string> functions;  // the inlined functions, then the one around them
};

/* An inlined function's name as addr2line gives it, or the same
** qualified by its scopes. */
bool sameFunction(const char *ours, const std::string &theirs) {
    if (ours == nullptr) return false;
    std::string name = ours;
    return name == theirs || (name.size() > theirs.size() + 2 && name.compare(name.size() - theirs.size(), theirs.size(), theirs) == 0 &&
                              name.compare(name.size() - theirs.size() - 2, 2, "::") == 0);
}

/* addr2line's answer for each address. */
std::vector<Referee> addr2line(const std::string &path, const std::vector<uintptr_t> &addresses,
                               const test::TempDir &dir) {
    std::string list = dir.file("addresses");
    {
        std::ofstream out(list);
        for (uintptr_t a : addresses) out << std::hex << "0x" << a << "\n";
    }
    std::istringstream out(test::commandOutput("addr2line -a -f -i -e '" + path + "' < '" + list + "'"));
    std::vector<Referee> answers;
    std::vector<std::string> lines;
    auto flush = [&] {
        if (lines.empty()) return;
        // Pairs of function and place, innermost first.
        Referee r;
        for (size_t k = 0; k + 1 < lines.size(); k += 2) {
            std::string place = lines[k + 1].substr(0, lines[k + 1].find(" (discriminator"));
            std::string line = place.substr(place.rfind(':') + 1);
            if (line == "?" || line == "0") break;
            r.places += (r.places.empty() ? "" : " | ") + line;
            r.functions.push_back(lines[k]);
        }
        answers.push_back(r);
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
    return answers;
}

void copyFile(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

// One object, or a share of its addresses (every `shards`th from
// `shard`): a sanitizer's build of the provider has much code and DWARF.
struct Part {
    const char *what;
    const char *path;
    size_t shard, shards;
};

class UnitsReader : public testing::TestWithParam<Part> {};

/* Every few bytes of the object's code: the symbol the symbol table gives
** the address, and where addr2line knows a line, the same line and the
** places and functions of the same inlined calls. */
TEST_P(UnitsReader, AgreesWithAddr2lineAndTheSymbolTableAcrossTheObjectsCode) {
    test::TempDir dir;
    std::string object = dir.file("object.so");
    const Part &part = GetParam();
    copyFile(part.path, object);
    uintptr_t start = 0, size = 0;
    ASSERT_TRUE(textOf(object, &start, &size));
    LineReader *reader = lineReaderOf(fileObject(object.c_str()));
    ASSERT_NE(reader, nullptr);
    ASSERT_TRUE(readerHasUnits(reader));
    std::vector<uintptr_t> addresses;
    for (uintptr_t a = start + 5 * part.shard; a < start + size; a += 5 * part.shards) addresses.push_back(a);
    std::vector<Referee> expected = addr2line(object, addresses, dir);
    ASSERT_EQ(expected.size(), addresses.size());
    std::map<uintptr_t, TableFunction> functions = tableFunctions(object);
    size_t inlined = 0;
    for (size_t i = 0; i < addresses.size(); i++) {
        AddressSymbols units;
        symbolizeFileAddress(object.c_str(), addresses[i], &units);
        EXPECT_TRUE(symbolOfTable(units, addresses[i], functions))
            << std::hex << addresses[i] << " " << (units.name ? units.name : "-");
        const Referee &r = expected[i];
        if (r.places.empty()) continue;
        ASSERT_NE(units.file, nullptr) << std::hex << addresses[i];
        EXPECT_EQ(places(units), r.places) << std::hex << addresses[i];
        if (units.inlineCount + 1 != r.functions.size()) continue;
        // In a function's cold part or a static constructor addr2line
        // names some inlined calls after the symbol there: not compared.
        for (size_t k = 0; k < units.inlineCount; k++) {
            if (units.name != nullptr && r.functions[k] == units.name) continue;
            EXPECT_TRUE(sameFunction(units.inlines[k].name, r.functions[k]))
                << std::hex << addresses[i] << std::dec << " call " << k << ": "
                << (units.inlines[k].name ? units.inlines[k].name : "-") << " for " << r.functions[k];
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
class UnitChains : public testing::TestWithParam<const char *> {};

TEST_P(UnitChains, ChainsDoNotDependOnTheLookUpsBefore) {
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

INSTANTIATE_TEST_SUITE_P(Objects, UnitChains, testing::Values(ZDIAG_FIXTURE_INLINE, ZDIAG_OBJECT_PROVIDER),
                         [](const testing::TestParamInfo<const char *> &info) {
                             return info.index == 0 ? std::string("InlineFixture") : std::string("Provider");
                         });
INSTANTIATE_TEST_SUITE_P(Objects, UnitsReader,
                         testing::Values(Part{"InlineFixture", ZDIAG_FIXTURE_INLINE, 0, 1},
                                         Part{"Provider1", ZDIAG_OBJECT_PROVIDER, 0, 4},
                                         Part{"Provider2", ZDIAG_OBJECT_PROVIDER, 1, 4},
                                         Part{"Provider3", ZDIAG_OBJECT_PROVIDER, 2, 4},
                                         Part{"Provider4", ZDIAG_OBJECT_PROVIDER, 3, 4}),
                         [](const testing::TestParamInfo<Part> &info) { return std::string(info.param.what); });

}  // namespace
}  // namespace zdiag::imagehlp
