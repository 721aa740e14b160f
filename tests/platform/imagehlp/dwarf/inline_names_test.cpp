// Names of inlined calls with their scopes, against addr2line -f -i -C and gdb, on C++ built at -O2 by gcc and clang.
#include <cxxabi.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "platform/imagehlp/dwarf/line_reader.h"
#include "platform/imagehlp/symbols/object_table.h"
#include "platform/imagehlp/symbols/symbolize.h"
#include "tests/support/child_process.h"
#include "tests/support/debug_info.h"
#include "tests/support/referees.h"
#include "tests/support/temp_dir.h"

namespace zdiag::imagehlp {
namespace {

struct Build {
    const char *what;
    bool clang;
    const char *flags;
    // Some inlined functions have no linkage name (gcc's templates): only
    // their entries' scopes qualify them. clang gives every one a linkage name.
    bool unlinked;
    // Functions only the scopes name fully, as names without their
    // template arguments: each must be among the inlined calls.
    std::vector<std::string> mustShow;
};

using Names = std::map<uintptr_t, std::vector<std::string>>;

void writeAddresses(const std::string &path, const std::vector<uintptr_t> &addresses) {
    std::ofstream out(path);
    for (uintptr_t a : addresses) out << std::hex << "0x" << a << "\n";
}

/* addr2line -f -i -C's functions of each address, innermost first. */
Names addr2lineNames(const std::string &object, const std::string &list) {
    std::istringstream out(test::commandOutput(ZDIAG_ADDR2LINE " -a -f -i -C -e '" + object + "' < '" + list + "'"));
    Names names;
    std::vector<std::string> *at = nullptr;
    for (std::string row, place; std::getline(out, row);) {
        if (row.rfind("0x", 0) == 0) {
            at = &names[std::stoul(row, nullptr, 16)];
            continue;
        }
        if (at == nullptr || !std::getline(out, place)) break;
        at->push_back(row);
    }
    return names;
}

// Longest first: "operator<=" is no "operator<" followed by "=".
const char *const kOperators[] = {"()", "[]", "<=>", "<<=", ">>=", "->*", "<<", ">>", "<=", ">=", "==", "!=", "&&",
                                  "||", "++", "--", "->", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<",
                                  ">", "=", "!", "+", "-", "*", "/", "%", "&", "|", "^", "~", ","};

// LLVM writes "operator<<int>" for "operator< <int>": the sign is the one
// after which the template's angles pair up.
bool balanced(const std::string &rest) {
    int open = 0;
    for (char c : rest) open += c == '<' ? 1 : c == '>' ? -1 : 0;
    return open == 0;
}

/* A function's name without what the three readers write each their own
** way: template arguments, parameters, the return type, a clone's note
** ("std::_Function_handler<int (int), ...>::_M_invoke(...) const" reads
** "std::_Function_handler::_M_invoke"). */
std::string bare(std::string name) {
    // LLVM's demangler leaves some names of the standard library mangled.
    if (name.rfind("_Z", 0) == 0) {
        int status = 0;
        char *text = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
        if (text != nullptr) name = text;
        free(text);
    }
    const std::string anonymous = "(anonymous namespace)";
    for (size_t at; (at = name.find(anonymous)) != std::string::npos;) name.replace(at, anonymous.size(), "@anonymous");
    name = name.substr(0, name.find(" [clone"));
    std::string out;
    int angles = 0, parens = 0;
    for (size_t i = 0; i < name.size(); i++) {
        char c = name[i];
        if (name.compare(i, 8, "operator") == 0 && angles == 0 && parens == 0) {
            // The operator's own signs are its name, not a group.
            size_t end = i + 8;
            for (const char *sign : kOperators)
                if (name.compare(end, strlen(sign), sign) == 0 && balanced(name.substr(end + strlen(sign)))) {
                    end += strlen(sign);
                    break;
                }
            out += name.substr(i, end - i);
            i = end - 1;
            continue;
        }
        if (c == '<') angles++;
        else if (c == '>' && angles > 0) angles--;
        else if (c == '(' && angles == 0) parens++;
        else if (c == ')' && angles == 0 && parens > 0) parens--;
        else if (angles == 0 && parens == 0 && !(c == ' ' && name.compare(i + 1, 1, "<") == 0)) out += c;
    }
    while (out.size() > 6 && out.compare(out.size() - 6, 6, " const") == 0) out.resize(out.size() - 6);
    if (size_t space = out.rfind(' '); space != std::string::npos) out = out.substr(space + 1);
    return out;
}

bool endsWithScoped(const std::string &qualified, const std::string &name) {
    return qualified.size() > name.size() + 2 &&
           qualified.compare(qualified.size() - name.size() - 2, std::string::npos, "::" + name) == 0;
}

class InlineNames : public testing::TestWithParam<Build> {};

/* Every few bytes of the fixture's code, each inlined call's name as a
** report's Inline: line shows it has the function addr2line names, in the
** scopes gdb gives it: addr2line's own name where it has the scopes (a
** linkage name's), else that name with scopes in front. Where gdb names
** the call from the entry's name too, the whole name is gdb's, template
** arguments and all. Where the two referees disagree, addr2line decides. */
TEST_P(InlineNames, InlinedCallsHaveTheScopesGdbGivesThem) {
    const Build &b = GetParam();
    std::string compiler = b.clang ? std::string(ZDIAG_CLANG) + " -x c++" : ZDIAG_CXX_COMPILER;
    if (b.clang && std::string(ZDIAG_CLANG).empty()) GTEST_SKIP() << "no clang";
    test::TempDir dir;
    std::string object = dir.file("scoped.so"), list = dir.file("addresses");
    ASSERT_EQ(test::commandOutput(compiler + " " + b.flags + " -fPIC -shared -o '" + object + "' '" ZDIAG_SCOPED_NAMES_SOURCE
                                  "' 2>&1 && echo ok"),
              "ok\n");
    ASSERT_NE(lineReaderOf(fileObject(object.c_str())), nullptr);
    ASSERT_TRUE(readerHasUnits(lineReaderOf(fileObject(object.c_str()))));
    std::vector<uintptr_t> addresses;
    for (const auto &f : test::functionRanges(object))
        for (uintptr_t a = f.first; a < f.first + f.second; a += 3) addresses.push_back(a);
    writeAddresses(list, addresses);
    Names referee = addr2lineNames(object, list), debugger = test::gdbBlockNames(object, addresses, dir.path());
    ASSERT_EQ(referee.size(), addresses.size());
    ASSERT_FALSE(debugger.empty()) << "gdb told nothing";
    std::set<std::string> shown;
    size_t compared = 0, scoped = 0, exact = 0, differ = 0;
    for (uintptr_t address : addresses) {
        AddressSymbols found;
        symbolizeFileAddress(object.c_str(), address, &found);
        const std::vector<std::string> &want = referee[address];
        if (want.size() != found.inlineCount + 1) continue;  // the chains' shapes are another test's
        auto gdb = debugger.find(address);
        bool gdbAligned = gdb != debugger.end() && gdb->second.size() == want.size();
        for (size_t k = 0; k < found.inlineCount; k++) {
            char name[1024];
            undecorateName(found.inlines[k].name, name, sizeof name, true);
            std::string ours = name, bareOurs = bare(ours), bareReferee = bare(want[k]);
            shown.insert(bareOurs);
            compared++;
            bool refereeScoped = bareReferee.find("::") != std::string::npos;
            bool agrees = bareOurs == bareReferee || (!refereeScoped && endsWithScoped(bareOurs, bareReferee));
            scoped += agrees && !refereeScoped && bareOurs != bareReferee;
            std::string failure;
            if (!agrees) failure = "addr2line: " + want[k];
            if (agrees && gdbAligned) {
                const std::string &theirs = gdb->second[k];
                bool gdbAgrees = bare(theirs) == bareReferee || (!refereeScoped && endsWithScoped(bare(theirs), bareReferee));
                if (gdbAgrees && bare(theirs) != bareOurs) failure = "gdb: " + theirs;
                // Both from the entry's own name: the same text.
                if (gdbAgrees && failure.empty() && !refereeScoped && ours != want[k]) {
                    if (ours != theirs) failure = "gdb: " + theirs;
                    exact++;
                }
            }
            if (!failure.empty() && ++differ <= 20)
                ADD_FAILURE() << std::hex << address << " call " << k << "\n  reader: " << ours << "\n  " << failure;
        }
    }
    EXPECT_EQ(differ, 0u);
    EXPECT_GT(compared, 100u) << "too few inlined calls to tell";
    if (b.unlinked) {
        EXPECT_GT(scoped, 0u) << "no name that only the scopes qualify";
        EXPECT_GT(exact, 0u) << "no whole name compared with gdb's";
    }
    for (const std::string &name : b.mustShow) EXPECT_EQ(shown.count(name), 1u) << name;
}

INSTANTIATE_TEST_SUITE_P(
    Builds, InlineNames,
    testing::Values(Build{"GccDwarf5", false, "-O2 -g", true,
                          {"std::sort", "std::__unguarded_partition", "std::_Function_handler::_M_invoke",
                           "@anonymous::hidden", "@anonymous::Counter::advance", "outer::scaled", "outer::Box::Inner::bump"}},
                    Build{"GccDwarf4", false, "-O2 -gdwarf-4", true, {"std::sort", "@anonymous::hidden", "outer::Box::get"}},
                    Build{"Clang", true, "-O2 -g", false, {"@anonymous::hidden", "@anonymous::Counter::advance", "outer::scaled"}}),
    [](const testing::TestParamInfo<Build> &info) { return info.param.what; });

}  // namespace
}  // namespace zdiag::imagehlp
