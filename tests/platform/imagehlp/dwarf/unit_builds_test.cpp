// The reader by units against addr2line -f -i on objects built every way it reads: DWARF 4 and 5, 64-bit, compressed, link-time optimised, by gcc and clang, large.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/imagehlp/dwarf/line_reader.h"
#include "platform/imagehlp/symbols/object_table.h"
#include "platform/imagehlp/symbols/symbolize.h"
#include "tests/platform/imagehlp/fixtures/large_source.h"
#include "tests/support/child_process.h"
#include "tests/support/debug_info.h"
#include "tests/support/temp_dir.h"

namespace zdiag::imagehlp {
namespace {

struct Build {
    const char *what;
    const char *compiler;  // "cc", "c++" or "clang"
    const char *flags;
    int functions;  // of the generated source; 0: the inline fixture
    const char *text = nullptr;  // else this C++ source
};

/* Identical-code folding makes the two functions one, the global one's
** code (which its DWARF names) under three symbols, the anonymous one's
** first among them. */
const char *const kFoldedSource =
    "__attribute__((noinline)) int cpp_level3(volatile int *p) { return *p * 3 + 1; }\n"
    "namespace {\n"
    "__attribute__((noinline)) int anon_fault(volatile int *p) { return *p * 3 + 1; }\n"
    "}\n"
    "int icfEntry(volatile int *p) { return anon_fault(p) + cpp_level3(p); }\n";

// One address as addr2line -f -i tells it: functions innermost first, and
// the line in each (the innermost line, then each call's).
struct Chain {
    std::vector<std::string> functions, files;
    std::vector<int> lines;
};

std::string baseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

std::vector<Chain> addr2lineChains(const std::string &object, const std::vector<uintptr_t> &addresses,
                                   const test::TempDir &dir) {
    std::string list = dir.file("addresses");
    {
        std::ofstream out(list);
        for (uintptr_t a : addresses) out << std::hex << "0x" << a << "\n";
    }
    std::istringstream out(test::commandOutput(ZDIAG_ADDR2LINE " -a -f -i -e '" + object + "' < '" + list + "'"));
    std::vector<Chain> chains;
    std::string row;
    while (std::getline(out, row)) {
        if (row.rfind("0x", 0) == 0) {
            chains.emplace_back();
            continue;
        }
        std::string place;
        if (chains.empty() || !std::getline(out, place)) break;
        place = place.substr(0, place.find(" (discriminator"));
        size_t colon = place.rfind(':');
        chains.back().functions.push_back(row);
        chains.back().files.push_back(baseName(place.substr(0, colon)));
        chains.back().lines.push_back(place.substr(colon + 1) == "?" ? 0 : std::stoi(place.substr(colon + 1)));
    }
    return chains;
}

/* The provider's answer in addr2line's form. */
Chain chainOf(const AddressSymbols &s) {
    Chain c;
    for (size_t k = 0; k < s.inlineCount; k++) c.functions.push_back(s.inlines[k].name ? s.inlines[k].name : "??");
    c.functions.push_back(s.name ? s.name : "??");
    c.files.push_back(s.file ? baseName(s.file) : "??");
    c.lines.push_back(s.line);
    for (size_t k = 0; k < s.inlineCount; k++) {
        c.files.push_back(s.inlines[k].file ? baseName(s.inlines[k].file) : "??");
        c.lines.push_back(s.inlines[k].line);
    }
    return c;
}

std::string text(const Chain &c) {
    std::string out;
    for (size_t k = 0; k < c.functions.size(); k++)
        out += c.functions[k] + " " + c.files[k] + ":" + std::to_string(c.lines[k]) + (k + 1 < c.functions.size() ? " | " : "");
    return out;
}

// Functions of the generated source: 1.4 MiB of .debug_info in one unit
// from gcc, as a large library's amalgamation has.
constexpr int kLarge = 1200;

class UnitBuilds : public testing::TestWithParam<Build> {};

/* Addresses across the object's code, each with the functions, inlined
** calls, files and lines addr2line gives; where addr2line knows no line
** (?:0), the reader's answer is not asked. LLVM's addr2line referees:
** binutils 2.40's misses clang's inlined calls of range lists by index. */
TEST_P(UnitBuilds, AgreeWithAddr2lineAcrossTheCode) {
    const Build &b = GetParam();
    std::string compiler = std::string(b.compiler) == "clang" ? ZDIAG_CLANG
                           : std::string(b.compiler) == "c++" ? ZDIAG_CXX_COMPILER
                                                              : ZDIAG_C_COMPILER;
    if (compiler.empty()) GTEST_SKIP() << "no clang";
    test::TempDir dir;
    std::string source = dir.file("large.c"), object = dir.file("object.so");
    if (b.text != nullptr) test::writeFile(source = dir.file("folded.cpp"), b.text);
    else if (b.functions > 0) test::writeFile(source, test::largeSource(b.functions));
    else source = ZDIAG_FIXTURE_INLINE_SOURCE;
    std::string built = test::commandOutput(compiler + " " + b.flags + " -I" ZDIAG_FIXTURE_INCLUDE " -fPIC -shared -o '" +
                                            object + "' '" + source + "' 2>&1 && echo ok");
    ASSERT_EQ(built, "ok\n");
    ASSERT_NE(lineReaderOf(fileObject(object.c_str())), nullptr);
    ASSERT_TRUE(readerHasUnits(lineReaderOf(fileObject(object.c_str()))));
    std::vector<std::pair<uintptr_t, uintptr_t>> functions = test::functionRanges(object);
    uintptr_t code = 0;
    for (const auto &f : functions) code += f.second;
    std::vector<uintptr_t> addresses;
    // Fewer in large DWARF, whose each look-up walks much of its one unit.
    uintptr_t step = code / (b.functions > 0 ? 300 : 1500) + 1, skip = 0;
    for (const auto &f : functions) {
        for (uintptr_t a = f.first + skip; a < f.first + f.second; a += step) addresses.push_back(a);
        skip = (skip + f.second) % step;
    }
    std::vector<Chain> expected = addr2lineChains(object, addresses, dir);
    ASSERT_EQ(expected.size(), addresses.size());
    size_t inlined = 0, differ = 0;
    for (size_t i = 0; i < addresses.size(); i++) {
        AddressSymbols found;
        symbolizeFileAddress(object.c_str(), addresses[i], &found);
        Chain want = expected[i];
        if (want.lines.size() == 1 && want.lines[0] == 0) continue;  // code of no line: crt's, the PLT
        Chain got = chainOf(found);
        // A row of line 0 is answered with an earlier row's line.
        if (want.lines[0] == 0 && got.lines[0] > 0) want.lines[0] = got.lines[0];
        if (text(got) != text(want) && ++differ <= 20) {
            ADD_FAILURE() << std::hex << addresses[i] << "\n  reader:    " << text(got) << "\n  addr2line: " << text(want);
        }
        inlined += found.inlineCount > 0;
    }
    EXPECT_EQ(differ, 0u);
    if (b.text == nullptr) {
        EXPECT_GT(inlined, 0u) << "no inlined call to tell";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Builds, UnitBuilds,
    testing::Values(Build{"GccDwarf5", "cc", "-O2 -g", 0}, Build{"GccDwarf4", "cc", "-O2 -gdwarf-4", 0},
                    Build{"GccCompressed", "cc", "-O2 -g -gz", 0}, Build{"ClangDwarf5", "clang", "-O2 -g", 0},
                    Build{"ClangDwarf4", "clang", "-O2 -gdwarf-4", 0},
                    Build{"GccDwarf64", "cc", "-O2 -g -gdwarf64", 0}, Build{"ClangDwarf64", "clang", "-O2 -g -gdwarf64", 0},
                    // Calls inlined at link time name their functions in the compile-time unit.
                    Build{"GccLinkTime", "cc", "-O2 -g -flto", 0},
                    Build{"GccLarge", "cc", "-O2 -g", kLarge}, Build{"GccLargeCompressed", "cc", "-O2 -g -gz", kLarge},
                    Build{"ClangLarge", "clang", "-O2 -g", kLarge},
                    Build{"FoldedFunctions", "c++", "-O2 -g -fno-semantic-interposition", 0, kFoldedSource}),
    [](const testing::TestParamInfo<Build> &info) { return info.param.what; });

}  // namespace
}  // namespace zdiag::imagehlp
