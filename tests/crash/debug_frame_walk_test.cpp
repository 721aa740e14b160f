// Crashes of hosts whose code has .debug_frame alone: every frame of the report against gdb and addr2line.
//
// Each host, as C and as C++, runs from its own file (with .debug_frame in
// it) and stripped, with its .debug_frame only in the debug file beside it.
#include <ctype.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <sstream>
#include <string>
#include <vector>

#include "tests/crash/matrix/report_frames.h"
#include "tests/support/child_process.h"
#include "tests/support/debug_info.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::ReportFrame;

// From the fault to main.
const std::vector<std::string> kChain = {
    "df_fault",   "df_level_12", "df_level_11", "df_level_10", "df_level_9", "df_level_8", "df_level_7",
    "df_level_6", "df_level_5",  "df_level_4",  "df_level_3",  "df_level_2", "df_level_1", "main"};

struct Host {
    std::string name;     // "c" or "cxx", then "_own" or "_stripped"
    std::string path;     // the file run
    std::string unstripped;  // the same code with its debug information, for addr2line
};

std::vector<Host> hosts() {
    std::vector<Host> out;
    std::stringstream list(ZDIAG_DEBUG_FRAME_HOST_LIST);
    std::string item;
    while (std::getline(list, item, ',')) {
        size_t a = item.find('='), b = item.find('=', a + 1);
        std::string lang = item.substr(0, a), own = item.substr(a + 1, b - a - 1), stripped = item.substr(b + 1);
        out.push_back({lang + "_own", own, own});
        out.push_back({lang + "_stripped", stripped, stripped + ".debug"});
    }
    return out;
}

void PrintTo(const Host &h, std::ostream *os) { *os << h.name; }

struct Crash {
    std::string dump;
    std::vector<ReportFrame> frames;
};

Crash crash(const Host &h, const test::TempDir &dir) {
    ChildResult r = test::runProgram({h.path}, {{"CRASH_HOST_DIR", dir.path()}}, 120);
    EXPECT_TRUE(r.exitedWith(254)) << test::describe(r);
    Crash c;
    c.dump = test::readFile(dir.path() + "/crash/host/dump.log");
    c.frames = test::parseFrames(c.dump);
    return c;
}

class DebugFrameWalk : public ::testing::TestWithParam<Host> {};

/* The walk goes through all fourteen frames of the host in order, then on
** through libc to the outermost frame, and says nothing of ending early. */
TEST_P(DebugFrameWalk, PassesEveryFrameToTheOutermost) {
    test::TempDir dir;
    Crash c = crash(GetParam(), dir);
    ASSERT_GT(c.frames.size(), kChain.size()) << c.dump;
    for (size_t i = 0; i < kChain.size(); i++) {
        EXPECT_EQ(c.frames[i].shortName, kChain[i]) << c.frames[i].text;
        EXPECT_EQ(c.frames[i].modulePath, GetParam().path) << c.frames[i].text;
        if (i > 0) {
            EXPECT_EQ(c.frames[i].pc, c.frames[i - 1].ret - 1) << c.frames[i - 1].text << c.frames[i].text;
            EXPECT_EQ(c.frames[i].stack, c.frames[i - 1].frame) << c.frames[i - 1].text << c.frames[i].text;
        }
    }
    EXPECT_EQ(c.frames.back().ret, 0u) << c.frames.back().text;
    EXPECT_EQ(c.frames.back().shortName, "_start") << c.frames.back().text;
    EXPECT_EQ(c.dump.find("The walk ends here"), std::string::npos) << c.dump;
    EXPECT_EQ(c.dump.find("StackWalk(): gle"), std::string::npos) << c.dump;
}

/* addr2line -f -i, on the code with its debug information, names the
** function and line of every host frame at the report's own address. */
TEST_P(DebugFrameWalk, EveryFrameIsWhereAddr2lineSaysItIs) {
    test::TempDir dir;
    Crash c = crash(GetParam(), dir);
    ASSERT_GT(c.frames.size(), kChain.size()) << c.dump;
    std::vector<uint64_t> pcs;
    for (size_t i = 0; i < kChain.size(); i++) pcs.push_back(c.frames[i].pc);
    auto info = test::debugInfoAt(GetParam().unstripped, c.frames[0].moduleBase, pcs);
    for (size_t i = 0; i < kChain.size(); i++) {
        const ReportFrame &f = c.frames[i];
        const std::vector<test::SourceLocation> &at = info[f.pc];
        ASSERT_FALSE(at.empty()) << f.text;
        EXPECT_EQ(f.sig, at.back().function) << f.text;
        EXPECT_TRUE(f.hasLine) << f.text;
        EXPECT_EQ(f.line, at.front().line) << f.text;
        EXPECT_EQ(f.lineFile, at.front().file) << f.text;
    }
}

/* gdb, which unwinds the same code through .debug_frame, shows the same
** functions at the same places in their object, from the fault to main:
** its frames show return addresses where the report shows the byte before. */
TEST_P(DebugFrameWalk, EveryFrameIsWhereGdbSaysItIs) {
    test::TempDir dir;
    Crash c = crash(GetParam(), dir);
    ASSERT_GT(c.frames.size(), kChain.size()) << c.dump;
    test::TempDir gdbDir;
    ChildResult g = test::runProgram({ZDIAG_GDB, "-batch", "-nx", "-ex", "set pagination off", "-ex", "run", "-ex",
                                      "p/x $pc", "-ex", "bt", "-ex", "info proc mappings", "--args", GetParam().path},
                                     {{"CRASH_HOST_DIR", gdbDir.path()}}, 120);
    ASSERT_TRUE(g.exitedWith(0)) << test::describe(g);
    // "$1 = 0x...", the fault's own address.
    size_t at = g.out.find("\n$1 = 0x");
    ASSERT_NE(at, std::string::npos) << g.out;
    uint64_t gdbPc0 = strtoull(g.out.c_str() + at + 8, nullptr, 16);
    // The host's first mapping, at file offset 0, in `info proc mappings`.
    uint64_t gdbBase = 0;
    std::vector<std::pair<std::string, uint64_t>> gdbFrames;  // function, pc
    std::istringstream lines(g.out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        std::string first, second, third, fourth, fifth, sixth;
        words >> first >> second >> third >> fourth >> fifth >> sixth;
        if (gdbBase == 0 && first.rfind("0x", 0) == 0 && fourth == "0x0" && sixth == GetParam().path)
            gdbBase = strtoull(first.c_str(), nullptr, 16);
        // "#N  0x... in name (args) at file:line", or "#N  name (args) ..." at a line's first byte.
        if (first.empty() || first[0] != '#' || !isdigit(static_cast<unsigned char>(first[1]))) continue;
        if (third == "in") gdbFrames.push_back({fourth, strtoull(second.c_str(), nullptr, 16)});
        else gdbFrames.push_back({second, gdbPc0});
    }
    ASSERT_NE(gdbBase, 0u) << g.out;
    ASSERT_EQ(gdbFrames.size(), kChain.size()) << g.out;
    uint64_t base = c.frames[0].moduleBase;
    for (size_t i = 0; i < kChain.size(); i++) {
        const ReportFrame &f = c.frames[i];
        uint64_t address = i == 0 ? f.pc : c.frames[i - 1].ret;
        EXPECT_EQ(gdbFrames[i].first, f.shortName) << f.text;
        EXPECT_EQ(gdbFrames[i].second - gdbBase, address - base) << f.text;
    }
}

INSTANTIATE_TEST_SUITE_P(Hosts, DebugFrameWalk, ::testing::ValuesIn(hosts()),
                         [](const ::testing::TestParamInfo<Host> &i) { return i.param.name; });

}  // namespace
}  // namespace zdiag
