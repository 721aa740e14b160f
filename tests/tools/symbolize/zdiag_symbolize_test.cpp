// zdiag-symbolize on the crash report of a stripped host, with its debug file in either layout or a wrong one.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/debug_info.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/symbolize/symbolized_report.h"

namespace zdiag {
namespace {

using test::buildIdIn;
using test::ChildResult;
using test::describe;
using test::frames;

/* The number of the source line that carries "// line: <name>". */
int markedLine(const std::string &name) {
    std::ifstream in(ZDIAG_SYMBOLIZE_SOURCE);
    std::string line;
    for (int number = 1; std::getline(in, line); number++)
        if (line.find("// line: " + name) != std::string::npos) return number;
    return 0;
}

void copyFile(const std::string &from, const std::string &to) {
    for (size_t slash = to.find('/', 1); slash != std::string::npos; slash = to.find('/', slash + 1))
        mkdir(to.substr(0, slash).c_str(), 0700);
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

enum class Layout { BuildIdTree, ByName };

struct Case {
    const char *name;
    Layout layout;
    bool matching;  // the debug file is the host's own, not the other build's
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

struct Symbolized {
    std::string dump;   // the host's report
    std::string id;     // the host's build id in it
    ChildResult tool;   // the tool's run on it
};

/* Crashes the stripped host, lays the debug file out as `c` says and runs
** the tool on the report. */
void crashAndSymbolize(const test::TempDir &dir, const Case &c, Symbolized *s) {
    ChildResult crash = test::runProgram({ZDIAG_STRIPPED_HOST}, {{"SYMBOLIZE_HOST_DIR", dir.path()}}, 120);
    ASSERT_TRUE(crash.exitedWith(254)) << describe(crash);
    std::string dumpFile = dir.path() + "/crash/host/dump.log";
    s->dump = test::readFile(dumpFile);
    ASSERT_EQ(s->dump.find("crashStep"), std::string::npos) << "the host's names must be gone from the report";
    s->id = buildIdIn(s->dump, ZDIAG_STRIPPED_HOST);
    ASSERT_EQ(s->id.size(), 40u) << s->dump.substr(0, 3000);

    std::string debugDir = dir.path() + "/debug";
    std::string debugFile = c.matching ? ZDIAG_HOST_DEBUG : ZDIAG_OTHER_DEBUG;
    if (c.layout == Layout::BuildIdTree)
        copyFile(debugFile, debugDir + "/.build-id/" + s->id.substr(0, 2) + "/" + s->id.substr(2) + ".debug");
    else
        copyFile(debugFile, debugDir + "/symbolize_host.debug");
    s->tool = test::runProgram({ZDIAG_SYMBOLIZE_TOOL, "-d", debugDir, dumpFile}, {}, 120);
}

class Symbolize : public ::testing::TestWithParam<Case> {};

TEST_P(Symbolize, RestoresEveryFrameOfTheStrippedHostOnlyFromItsOwnDebugFile) {
    const Case &c = GetParam();
    test::TempDir dir;
    Symbolized s;
    crashAndSymbolize(dir, c, &s);
    if (HasFatalFailure()) return;
    const ChildResult &tool = s.tool;
    const std::string &id = s.id;

    if (!c.matching) {
        EXPECT_TRUE(tool.exitedWith(1)) << describe(tool);
        EXPECT_NE(tool.err.find("does not match " + id + " of " + ZDIAG_STRIPPED_HOST + "; not used"),
                  std::string::npos)
            << tool.err;
        EXPECT_EQ(tool.out.find("crashStep"), std::string::npos);
        return;
    }
    ASSERT_TRUE(tool.exitedWith(0)) << describe(tool);
    int hostFrames = 0;
    for (const std::string &frame : frames(tool.out)) {
        if (frame.find("    Mod:  symbolize_host[") == std::string::npos) continue;
        hostFrames++;
        EXPECT_NE(frame.find("\n    Decl: "), std::string::npos) << frame;
    }
    EXPECT_GE(hostFrames, 4) << tool.out;
    // The faulting store is inlined into crashStep: its line is the
    // innermost one, the call of it the frame's inlined call.
    std::string source = ZDIAG_SYMBOLIZE_SOURCE;
    auto lineOf = [&](const char *marker) { return source + "(" + std::to_string(markedLine(marker)) + ")"; };
    struct Expected {
        const char *function, *line, *inlined;
    } expected[] = {{"crashStep", "storeValue", "crashStep"},
                    {"middleStep", "middleStep", nullptr},
                    {"outerStep", "outerStep", nullptr},
                    {"main", "main", nullptr}};
    for (const Expected &e : expected) {
        bool found = false;
        for (const std::string &frame : frames(tool.out)) {
            if (frame.find(std::string(" ") + e.function) > frame.find('\n')) continue;
            found = true;
            EXPECT_NE(frame.find("\n    Line: " + lineOf(e.line) + " +"), std::string::npos) << frame;
            if (e.inlined != nullptr) {
                EXPECT_NE(frame.find("\n    Inline: storeValue  " + lineOf(e.inlined) + "\n"), std::string::npos)
                    << frame;
            }
        }
        EXPECT_TRUE(found) << e.function << "\n" << tool.out;
    }
}

/* A frame's number after `key` in `text` (hexadecimal with `hex`); false
** when `key` is not there. */
bool numberAfter(const std::string &text, const std::string &key, bool hex, uint64_t *value) {
    size_t at = text.find(key);
    if (at == std::string::npos) return false;
    *value = strtoull(text.c_str() + at + key.size(), nullptr, hex ? 16 : 10);
    return true;
}

/* The displacement of each restored line counts from the first byte of the
** run of instructions, ending at the frame's address, that addr2line gives
** the same line; the run ends at the symbol's start at the latest. */
TEST(SymbolizeLines, DisplacementsCountFromTheStartOfTheLinesRun) {
    test::TempDir dir;
    Symbolized s;
    crashAndSymbolize(dir, Case{"ByName", Layout::ByName, true}, &s);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(s.tool.exitedWith(0)) << describe(s.tool);
    int checked = 0;
    for (const std::string &frame : frames(s.tool.out)) {
        if (frame.find("    Mod:  symbolize_host[") == std::string::npos) continue;
        uint64_t pc = strtoull(frame.c_str() + 7, nullptr, 16), base = 0, lineDisp = 0, symbolDisp = 0;
        ASSERT_TRUE(numberAfter(frame, "], base: ", true, &base)) << frame;
        size_t lineAt = frame.find("\n    Line: ");
        if (lineAt == std::string::npos) continue;  // _start: no debug information
        size_t close = frame.find(") +", lineAt);
        ASSERT_NE(close, std::string::npos) << frame;
        lineDisp = strtoull(frame.c_str() + close + 3, nullptr, 10);
        size_t open = frame.rfind('(', close);
        std::string file = frame.substr(lineAt + 12, open - lineAt - 12);
        int line = atoi(frame.c_str() + open + 1);
        std::string first = frame.substr(0, frame.find('\n'));
        if (!numberAfter(first, " +", false, &symbolDisp)) symbolDisp = 0;
        ASSERT_LE(lineDisp, symbolDisp) << frame;
        std::vector<uint64_t> addresses;
        for (uint64_t a = pc - lineDisp - (lineDisp < symbolDisp ? 1 : 0); a <= pc; a++) addresses.push_back(a);
        auto info = test::debugInfoAt(ZDIAG_HOST_DEBUG, base, addresses);
        std::string want = file.substr(file.rfind('/') + 1) + ":" + std::to_string(line);
        for (uint64_t a : addresses) {
            ASSERT_FALSE(info[a].empty()) << std::hex << a;
            std::string got = info[a].front().file + ":" + std::to_string(info[a].front().line);
            if (a < pc - lineDisp) EXPECT_NE(got, want) << "the run goes on before " << std::hex << a << "\n" << frame;
            else EXPECT_EQ(got, want) << std::hex << a << "\n" << frame;
        }
        checked++;
    }
    EXPECT_GE(checked, 4) << s.tool.out;
}

INSTANTIATE_TEST_SUITE_P(Layouts, Symbolize,
                         ::testing::Values(Case{"BuildIdTree", Layout::BuildIdTree, true},
                                           Case{"ByName", Layout::ByName, true},
                                           Case{"OtherBuildInTheTree", Layout::BuildIdTree, false},
                                           Case{"OtherBuildByName", Layout::ByName, false}),
                         [](const ::testing::TestParamInfo<Case> &i) { return i.param.name; });

}  // namespace
}  // namespace zdiag
