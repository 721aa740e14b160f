// A crash inside inlined calls of C++ functions in scopes: the dump's Inline: lines name each call with its namespaces and classes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

struct Case {
    const char *what;
    const char *how;     // the host's fault
    const char *frame;   // the start of the frame's name
    // The starts of consecutive Inline: names of that frame, innermost first.
    std::vector<std::string> inlines;
};

const Case kCases[] = {
    {"ComparatorOfSort", "sort", "std::__introsort_loop<",
     {"operator()  ", "__gnu_cxx::__ops::_Iter_comp_iter<sortDescending(std::vector<int>&)::<lambda(int, int)> >::operator()<",
      "std::__move_median_to_first<", "std::__unguarded_partition_pivot<"}},
    {"SortCalled", "sort", "sortDescending ",
     {"std::__sort<", "std::sort<__gnu_cxx::__normal_iterator<int*, std::vector<int> >, "
                      "sortDescending(std::vector<int>&)::<lambda(int, int)> >  "}},
    {"MembersInNamespaces", "count", "countFrom ",
     {"outer::Box<int>::Inner::bump  ", "outer::Box<int>::get  ", "outer::scaled<int>  ",
      "(anonymous namespace)::hidden<int>  ", "(anonymous namespace)::Counter::advance  "}},
};

/* Each frame's name and the names of its Inline: lines, in the dump's order. */
std::vector<std::pair<std::string, std::vector<std::string>>> framesOf(const std::string &dump) {
    std::vector<std::pair<std::string, std::vector<std::string>>> frames;
    std::istringstream in(dump);
    for (std::string line; std::getline(in, line);) {
        size_t dots = line.find(" .. ");
        if (dots != std::string::npos && line.find_first_not_of(" 0123456789") == dots + 1) {
            // Four words after the dots, then the symbol.
            std::istringstream words(line.substr(dots + 4));
            std::string word;
            for (int i = 0; i < 4; i++) words >> word;
            std::string symbol;
            std::getline(words, symbol);
            frames.push_back({symbol.substr(symbol.find_first_not_of(' ')), {}});
        } else if (line.rfind("    Inline: ", 0) == 0 && !frames.empty()) {
            frames.back().second.push_back(line.substr(12));
        }
    }
    return frames;
}

/* The host's crash, and its dump's frame `c.frame` with the inlined calls `c.inlines`. */
void expectInlines(const Case &c, const std::string &host) {
    test::TempDir dir;
    test::ChildResult r = test::runProgram({host, c.how, dir.path()}, {}, 120);
    ASSERT_TRUE(r.exitedWith(254)) << r.err;
    std::string dump = test::readFile(dir.file("crash/scoped/dump.log"));
    bool found = false;
    for (const auto &[symbol, inlines] : framesOf(dump)) {
        if (symbol.rfind(c.frame, 0) != 0) continue;
        found = true;
        size_t first = 0;
        while (first < inlines.size() && inlines[first].rfind(c.inlines[0], 0) != 0) first++;
        ASSERT_LE(first + c.inlines.size(), inlines.size()) << dump;
        for (size_t k = 0; k < c.inlines.size(); k++)
            EXPECT_EQ(inlines[first + k].substr(0, c.inlines[k].size()), c.inlines[k]) << dump;
    }
    EXPECT_TRUE(found) << "no frame " << c.frame << "\n" << dump;
}

class ScopedInline : public testing::TestWithParam<Case> {};

TEST_P(ScopedInline, InlineLinesNameTheCallsWithTheirScopes) { expectInlines(GetParam(), ZDIAG_SCOPED_NAMES_HOST); }

/* The same host with its debug information in a debug file of its own,
** put through dwz -m with a second copy: the common entries, the inlined
** functions' among them, lie in a supplementary file, as in a
** distribution's debug packages. */
TEST_P(ScopedInline, InlineLinesKeepTheirScopesWhenDwzMovedTheEntries) {
    if (std::string(ZDIAG_DWZ).empty()) GTEST_SKIP() << "no dwz";
    test::TempDir dir;
    std::string host = dir.file("host");
    ASSERT_EQ(test::commandOutput("set -e; cd '" + dir.path() + "'; cp '" ZDIAG_SCOPED_NAMES_HOST "' host; "
                                  ZDIAG_OBJCOPY " --only-keep-debug host host.debug; " ZDIAG_OBJCOPY
                                  " --strip-debug --add-gnu-debuglink=host.debug host; cp host.debug copy.debug; " +
                                  std::string(ZDIAG_DWZ) + " -m common.debug -M '" + dir.file("common.debug") +
                                  "' host.debug copy.debug; readelf -S host.debug | grep -c gnu_debugaltlink"),
              "1\n");
    expectInlines(GetParam(), host);
}

INSTANTIATE_TEST_SUITE_P(Faults, ScopedInline, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.what); });

}  // namespace
}  // namespace zdiag
