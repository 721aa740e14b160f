// The reader by units on debug files whose common entries dwz moved into a supplementary file, against the same files before dwz and gdb.
#include <gtest/gtest.h>
#include <stdio.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/imagehlp/symbols/symbolize.h"
#include "tests/support/child_process.h"
#include "tests/support/debug_info.h"
#include "tests/support/referees.h"
#include "tests/support/temp_dir.h"

namespace zdiag::imagehlp {
namespace {

struct Build {
    const char *what;
    const char *compiler;  // "cc" or "c++"
    const char *source;
    const char *dwz;       // dwz's options beside -m and -M
    // The alt file's name as the debug files link it: absolute, or relative to their directory.
    bool relative;
    // One object of two units, whose common entries dwz moves into partial
    // units of the same file.
    bool single = false;
};

// The second unit of a single object: much of the standard library in common with the fixture's.
const char *const kSecondUnit =
    "#include <algorithm>\n#include <functional>\n#include <vector>\n"
    "int secondUnit(std::vector<int> &v) {\n"
    "    std::sort(v.begin(), v.end());\n"
    "    std::function<int(int)> f = [](int x) { return x + 1; };\n"
    "    return f(v[0]);\n"
    "}\n";

std::string baseName(const std::string &path) { return path.substr(path.rfind('/') + 1); }

/* One address's functions innermost first, each with its file and line, as one text. */
std::string chainText(const AddressSymbols &s) {
    std::string out;
    for (size_t k = 0; k < s.inlineCount; k++)
        out += std::string(s.inlines[k].name ? s.inlines[k].name : "??") + " | ";
    out += std::string(s.name ? s.name : "??") + " @ " + (s.file ? baseName(s.file) : "??") + ":" +
           std::to_string(s.line);
    for (size_t k = 0; k < s.inlineCount; k++)
        out += " < " + (s.inlines[k].file ? baseName(s.inlines[k].file) : "??") + ":" + std::to_string(s.inlines[k].line);
    return out;
}

/* Two shared objects from one source, their debug files apart and linked
** by name, and both debug files put through dwz -m: what the two share
** moves into one supplementary file. */
struct Objects {
    std::string original, processed, alt;
};

Objects buildPair(const Build &b, const test::TempDir &dir) {
    std::string compiler = std::string(b.compiler) == "c++" ? ZDIAG_CXX_COMPILER : ZDIAG_C_COMPILER;
    std::string script = "set -e; cd '" + dir.path() + "'; mkdir before after;";
    std::string second;
    if (b.single) {
        second = dir.file("second.cpp");
        test::writeFile(second, kSecondUnit);
    }
    for (const char *name : b.single ? std::vector<const char *>{"one"} : std::vector<const char *>{"one", "two"}) {
        std::string so = std::string("lib") + name + ".so";
        // The soname makes the two builds' ids differ.
        script += compiler + " -O2 -g -fPIC -shared -Wl,-soname," + so + " -o before/" + so + " '" + b.source + "' " +
                  second + ";" +
                  ZDIAG_OBJCOPY " --only-keep-debug before/" + so + " before/" + so + ".debug;" +
                  ZDIAG_OBJCOPY " --strip-debug --add-gnu-debuglink=before/" + so + ".debug before/" + so + ";" +
                  "cp before/" + so + " before/" + so + ".debug after/;";
    }
    std::string link = b.relative ? "common.debug" : dir.file("after/common.debug");
    if (b.single)
        script += std::string("cd after; ") + ZDIAG_DWZ + " " + b.dwz + " libone.so.debug 2>&1; echo ok";
    else
        script += std::string("cd after; ") + ZDIAG_DWZ + " " + b.dwz + " -m common.debug -M '" + link +
                  "' libone.so.debug libtwo.so.debug 2>&1; echo ok";
    EXPECT_EQ(test::commandOutput(script), "ok\n");
    return Objects{dir.file("before/libone.so"), dir.file("after/libone.so"), dir.file("after/common.debug")};
}

/* dwz moved entries out of the units: into a supplementary file, or into partial units. */
bool moved(const std::string &debug, bool single) {
    if (single) return test::commandOutput("readelf --debug-dump=info '" + debug + "' 2>/dev/null").find(
                           "DW_TAG_partial_unit") != std::string::npos;
    std::string sections = test::commandOutput("readelf -S '" + debug + "'");
    return sections.find(".gnu_debugaltlink") != std::string::npos || sections.find(".debug_sup") != std::string::npos;
}

std::vector<uintptr_t> addressesOf(const std::string &object) {
    std::vector<uintptr_t> addresses;
    for (const auto &f : test::functionRanges(object))
        for (uintptr_t a = f.first; a < f.first + f.second; a += 3) addresses.push_back(a);
    return addresses;
}

void PrintTo(const Build &b, std::ostream *out) { *out << b.what; }

class Supplementary : public testing::TestWithParam<Build> {};

/* Every few bytes of the code, the object after dwz has the functions,
** inlined calls, files and lines it had before, and the functions gdb
** gives. (binutils' addr2line 2.40 loses names in the supplementary file.) */
TEST_P(Supplementary, GivesTheChainsOfTheFileBeforeDwz) {
    if (std::string(ZDIAG_DWZ).empty()) GTEST_SKIP() << "no dwz";
    test::TempDir dir;
    Objects o = buildPair(GetParam(), dir);
    ASSERT_TRUE(moved(o.processed + ".debug", GetParam().single)) << "dwz moved nothing";
    std::vector<uintptr_t> addresses = addressesOf(o.original);
    ASSERT_FALSE(addresses.empty());
    // gdb reads the GNU forms, not yet those of DWARF 5; on the debug file
    // itself, which dwz changed after the object's link to it was made.
    bool refereed = std::string(GetParam().dwz).empty();
    std::map<uintptr_t, std::vector<std::string>> referee;
    if (refereed) referee = test::gdbBlockNames(o.processed + ".debug", addresses, dir.path());
    size_t inlined = 0, differ = 0, compared = 0;
    for (size_t i = 0; i < addresses.size(); i++) {
        AddressSymbols before, after;
        symbolizeFileAddress(o.original.c_str(), addresses[i], &before);
        symbolizeFileAddress(o.processed.c_str(), addresses[i], &after);
        inlined += after.inlineCount > 0;
        std::string got = chainText(after);
        if (got != chainText(before) && ++differ <= 20)
            ADD_FAILURE() << std::hex << addresses[i] << "\n  after:  " << got << "\n  before: " << chainText(before);
        auto seen = referee.find(addresses[i]);
        if (refereed && seen != referee.end() && !seen->second.empty()) {
            compared++;
            std::vector<std::string> names;
            for (size_t k = 0; k < after.inlineCount; k++) names.push_back(after.inlines[k].name ? after.inlines[k].name : "??");
            names.push_back(after.name ? after.name : "??");
            bool same = names.size() == seen->second.size();
            // gdb writes a lambda's name its own way ("<lambda(int)>"): there only the chain's length is held.
            for (size_t k = 0; same && k < names.size(); k++)
                same = seen->second[k].find("<lambda") != std::string::npos ||
                       test::sameFunction(names[k], seen->second[k]);
            std::string theirs;
            for (const std::string &n : seen->second) theirs += n + " | ";
            EXPECT_TRUE(same) << std::hex << addresses[i] << "\n  reader: " << got << "\n  gdb:    " << theirs;
        }
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(inlined, 0u) << "no inlined call to tell";
    if (refereed) {
        EXPECT_GT(compared, 0u);
    }
}

/* Without its supplementary file, or with one of another build in its
** place, a debug file's entries that refer into it are not read: the
** object keeps its symbols and lines, and no inlined call is made up. */
class WithoutSupplement : public testing::TestWithParam<Build> {};

TEST_P(WithoutSupplement, TheObjectKeepsItsSymbolsAndLines) {
    if (std::string(ZDIAG_DWZ).empty()) GTEST_SKIP() << "no dwz";
    struct Case {
        const char *what;
        const char *replace;  // shell commands run in the directory of the processed objects
    } cases[] = {
        {"missing", "rm common.debug"},
        {"of no id", ZDIAG_OBJCOPY " --remove-section=.note.gnu.build-id --remove-section=.debug_sup common.debug"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        test::TempDir dir;
        Objects o = buildPair(GetParam(), dir);
        ASSERT_TRUE(moved(o.processed + ".debug", false));
        ASSERT_EQ(test::commandOutput("set -e; cd '" + dir.path() + "/after'; " + c.replace + "; echo ok"), "ok\n");
        size_t lines = 0;
        for (uintptr_t a : addressesOf(o.original)) {
            AddressSymbols before, after;
            symbolizeFileAddress(o.original.c_str(), a, &before);
            ASSERT_TRUE(symbolizeFileAddress(o.processed.c_str(), a, &after)) << std::hex << a;
            EXPECT_EQ(after.inlineCount, 0u) << std::hex << a;
            ASSERT_NE(after.name, nullptr) << std::hex << a;
            EXPECT_STREQ(after.name, before.name) << std::hex << a;
            lines += after.line > 0;
        }
        EXPECT_GT(lines, 0u);
    }
}

const Build kSupplemented[] = {
    {"CGnuForms", "cc", ZDIAG_FIXTURE_INLINE_SOURCE, "", false},
    {"CDwarf5Forms", "cc", ZDIAG_FIXTURE_INLINE_SOURCE, "-5", false},
    {"CRelativeLink", "cc", ZDIAG_FIXTURE_INLINE_SOURCE, "", true},
    {"CxxGnuForms", "c++", ZDIAG_SCOPED_NAMES_SOURCE, "", false},
    {"CxxDwarf5Forms", "c++", ZDIAG_SCOPED_NAMES_SOURCE, "-5", false},
};

std::string nameOf(const testing::TestParamInfo<Build> &info) { return info.param.what; }

INSTANTIATE_TEST_SUITE_P(Builds, Supplementary, testing::ValuesIn(kSupplemented), nameOf);
INSTANTIATE_TEST_SUITE_P(OneObject, Supplementary,
                         testing::Values(Build{"CxxPartialUnits", "c++", ZDIAG_SCOPED_NAMES_SOURCE, "", false, true}),
                         nameOf);
INSTANTIATE_TEST_SUITE_P(Builds, WithoutSupplement, testing::ValuesIn(kSupplemented), nameOf);

}  // namespace
}  // namespace zdiag::imagehlp
