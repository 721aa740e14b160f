// Control characters in every name the library writes, and in messages, from real processes.
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"
#include "zdiag.h"

namespace zdiag {
namespace {

using test::describe;
using test::readFile;
using test::runInChild;

int *volatile gNull;

__attribute__((noinline, no_sanitize("undefined", "address"))) void storeThroughNull() { *gNull = 1; }

void reportState(DiagCbContext *) { ZDiagDumpLog("state\n"); }

class ControlNames : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string logDir = dir.path() + "/logs/", crashDir = dir.path() + "/crash/";

    void SetUp() override { test::clearLibraryEnvironment(); }

    // Lines of `text` that begin with `start`.
    static int linesStartingWith(const std::string &text, const std::string &start) {
        int n = 0;
        for (size_t at = 0; at < text.size();) {
            if (text.compare(at, start.size(), start) == 0) n++;
            size_t end = text.find('\n', at);
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return n;
    }
};

// A line feed in a component or a source file name would start a forged
// line; an ESC or a CR in a message would drive the terminal that shows it.
// Each stays in its own line, escaped; a message keeps its tabs and line
// feeds.
TEST_F(ControlNames, NamesAndMessagesCannotForgeLines) {
    test::ChildResult r = runInChild([this] {
        DiagPkgInitArgs args = {"svc", "svc", logDir.c_str(), crashDir.c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 3;
        int comp = ZDiagRegisterComponent("Comp\n2026-01-01 00:00:00 [E:Diag:1] forged");
        if (comp < 0) return 4;
        ZDiagSetLogLevel(comp, 3);
        if (ZDiagRegisterComponent("Comp\n2026-01-01 00:00:00 [E:Diag:1] forged") != comp) return 5;
        ZDiagRegisterCallback(comp, reportState, 1);
        ZDiagLogEx(comp, 1, "src/fi\nle\x1b.c", 7, "from comp");
        ZDiagLogEx(DIAG_COMP_DIAG, 1, "plain.c", 8, "a\rb\x1b[2Jc\td\ne\x7f");
        DiagDumpRequest request = {0, 0, nullptr};
        return ZDiagDumpStatus(&request);
    }, {}, 20);
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    std::string log = readFile(logDir + "diag.log");
    EXPECT_NE(log.find(":Comp%0a2026-01-01 00:00:00 [E:Diag:1] forged:"), std::string::npos) << log;
    EXPECT_NE(log.find(":fi%0ale%1b.c@7] from comp\n"), std::string::npos) << log;
    EXPECT_NE(log.find(":plain.c@8] a%0db%1b[2Jc\td\ne%7f\n"), std::string::npos) << log;
    EXPECT_EQ(linesStartingWith(log, "2026-01-01 00:00:00"), 0) << log;
    EXPECT_EQ(log.find('\x1b'), std::string::npos);
    EXPECT_EQ(log.find('\r'), std::string::npos);
    std::string dump = readFile(crashDir + "svc/dump.log");
    EXPECT_NE(dump.find("Dumping the state of component Comp%0a2026-01-01 00:00:00 [E:Diag:1] forged --->\n"),
              std::string::npos)
        << dump;
}

// The process name stands in the header of every file: a line feed in it
// would put a forged block at the top of a dump. Through ZDiagPkgInit the
// name is kept as given but written escaped; through ZDiagPkgInitEx the log
// name, which also names the dump's directory, is escaped itself.
TEST_F(ControlNames, AProcessNameCannotForgeAHeader) {
    const std::string forged = "\n*** Crash report ***\nSignal: SIGSEGV";
    test::ChildResult r = runInChild([this, &forged] {
        std::string name = "svc" + forged, base = "base\x1b" + forged;
        if (ZDiagPkgInit(name.c_str()) != 0) return 3;
        DiagPkgInitArgs args = {nullptr, base.c_str(), logDir.c_str(), crashDir.c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 5;
        DiagDumpRequest request = {0, 0, nullptr};
        return ZDiagDumpStatus(&request);
    }, {}, 20);
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    std::string escapedForged = "%0a*** Crash report ***%0aSignal: SIGSEGV";
    std::string dumpDir = crashDir + "base%1b" + escapedForged + "/";
    std::string dump = readFile(dumpDir + "dump.log");
    ASSERT_FALSE(dump.empty()) << describe(r);
    EXPECT_NE(dump.find("*****  Logging svc" + escapedForged + " (pid "), std::string::npos) << dump;
    EXPECT_EQ(linesStartingWith(dump, "*** Crash report ***"), 0) << dump;
    EXPECT_EQ(linesStartingWith(dump, "Signal: "), 0) << dump;
}

// A thread's name is the host's (or whoever wrote /proc/self/task/N/comm);
// an ESC in it must not reach the terminal through the crash line or the
// dump's crash block.
TEST_F(ControlNames, AThreadNameReachesStandardErrorEscaped) {
    test::ChildResult r = runInChild([this] {
        DiagPkgInitArgs args = {"svc", "svc", logDir.c_str(), crashDir.c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 3;
        ZDiagInitSignalHandler();
        pthread_setname_np(pthread_self(), "w\x1b[2J\r");
        storeThroughNull();
        return 5;
    }, {}, 30);
    EXPECT_TRUE(r.exitedWith(254)) << describe(r);
    EXPECT_NE(r.err.find(" (w%1b[2J%0d), "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
    std::string dump = readFile(crashDir + "svc/dump.log");
    EXPECT_NE(dump.find(" (w%1b[2J%0d)\n"), std::string::npos) << dump;
    EXPECT_EQ(dump.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace zdiag
