// Crashes of a real host process with the library's crash handler installed.
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>

#include <string>

#include "platform/cpu/cpu_context.h"
#include "tests/crash/odd_names_check.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::readFile;

struct Crash {
    const char *how;
    const char *code;
};

void PrintTo(const Crash &c, std::ostream *os) { *os << c.how; }

class CrashHandler : public ::testing::TestWithParam<Crash> {};

ChildResult runHost(const test::TempDir &dir, const char *how, test::EnvList env = {}, const char *extra = "") {
    env.push_back({"CRASH_HOST_DIR", dir.path()});
    return test::runProgram({ZDIAG_CRASH_HOST, how, extra}, env, 120);
}

TEST_P(CrashHandler, WritesADumpAndExitsWithMinusTwo) {
    const Crash &c = GetParam();
    test::TempDir dir;
    ChildResult r = runHost(dir, c.how);
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    EXPECT_EQ(r.out, "*** FATAL Application Error ***\nExiting ...\n");
    std::string dump = readFile(dir.path() + "/crash/host/dump.log");
    EXPECT_NE(dump.find("*****  Logging host (pid "), std::string::npos) << dump.substr(0, 500);
    EXPECT_NE(dump.find(std::string("\n*********** Start of OS-level status dump ************\n\n") + kFirstRegisterName + " = "), std::string::npos);
    EXPECT_NE(dump.find("\n  0 .. "), std::string::npos);
    EXPECT_NE(dump.find("\n*********** End of OS-level status dump ************\n"), std::string::npos);
    EXPECT_NE(dump.find("\nDumping the state of component Host --->\n--- start of compData 0x42 ---\n"
                        "host state: compId=39 dumpMode=1\n\n--- end of compData 0x42 ---\n"),
              std::string::npos);
    EXPECT_NE(dump.find("\n*********** End of component-level status dump   ************\n\n"), std::string::npos);
    std::string log = readFile(dir.path() + "/logs/diag.log");
    EXPECT_NE(log.find(std::string("crashed with exception ") + c.code + ". The details of the crash are logged in " +
                       dir.path() + "/crash/host/dump.log"),
              std::string::npos)
        << log;
}

// A division by zero traps on x86-64 only; on aarch64 __builtin_trap's
// breakpoint stands in as the fault that is no access violation.
#if defined(__aarch64__)
const Crash kOtherCrash = {"trap", "0x80000003"};
#else
const Crash kOtherCrash = {"fpe", "0xc0000094"};
#endif

INSTANTIATE_TEST_SUITE_P(Faults, CrashHandler,
                         ::testing::Values(Crash{"segv", "0xc0000005"}, kOtherCrash,
                                           Crash{"abort", "0xe0000006"}, Crash{"thread", "0xc0000005"}),
                         [](const ::testing::TestParamInfo<Crash> &i) { return i.param.how; });

TEST(CrashHandlerSetting, TwoThreadsCrashingTogetherGiveOneReport) {
    test::TempDir dir;
    ChildResult r = runHost(dir, "two");
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    EXPECT_EQ(r.out, "*** FATAL Application Error ***\nExiting ...\n");
    std::string dump = readFile(dir.path() + "/crash/host/dump.log");
    size_t first = dump.find("Start of OS-level status dump");
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(dump.find("Start of OS-level status dump", first + 1), std::string::npos);
}

TEST(CrashHandlerSetting, AStackOverflowIsReportedFromTheAlternateStack) {
    test::TempDir dir;
    ChildResult r = runHost(dir, "overflow");
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    std::string dump = readFile(dir.path() + "/crash/host/dump.log");
    EXPECT_NE(dump.find("recurse"), std::string::npos);
    EXPECT_NE(dump.find("End of component-level status dump"), std::string::npos);
    EXPECT_NE(readFile(dir.path() + "/logs/diag.log").find("crashed with exception 0xc00000fd"), std::string::npos);
    // The 1024 frames, then how many more were left out and the outermost
    // 32, down to the thread's start (the recursion began in main), and the
    // limit's line.
    size_t table = dump.find("\n1023 .. "), leftOut = dump.find(" frames left out; the outermost 32 follow\n");
    ASSERT_NE(table, std::string::npos);
    ASSERT_NE(leftOut, std::string::npos);
    EXPECT_LT(table, leftOut);
    EXPECT_NE(dump.find("\n    Sig:  main\n", leftOut), std::string::npos) << dump.substr(leftOut, 4000);
    size_t limit = dump.find("\nStackWalk(): gle = 259\n", leftOut);
    ASSERT_NE(limit, std::string::npos);
    // The last frame kept is the outermost: no return address.
    size_t last = dump.rfind("\n", dump.rfind(" .. ", limit));
    EXPECT_NE(dump.substr(last, 80).find(" 0000000000000000 "), std::string::npos) << dump.substr(last, 200);
}

TEST(CrashHandlerSetting, AFaultInACallbackDuringTheCrashDumpEndsOnlyThatCallback) {
    test::TempDir dir;
    ChildResult r = runHost(dir, "segv", {}, "faulty");
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    std::string dump = readFile(dir.path() + "/crash/host/dump.log");
    EXPECT_NE(dump.find("--- start of compData 0x43 ---\nfaulty callback starts\n\n!!! exception in callback !!!\n"
                        "\n--- end of compData 0x43 ---\n"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("End of component-level status dump"), std::string::npos);
}

TEST(CrashHandlerSetting, TheDefaultHandlerSettingLeavesTheCrashToThePlatform) {
    test::TempDir dir;
    ChildResult r = runHost(dir, "segv", {{"ZORVAN_DIAG_DEFAULT_HANDLER", "1"}});
    EXPECT_TRUE(r.killedBy(SIGSEGV)) << describe(r);
    EXPECT_FALSE(test::fileExists(dir.path() + "/crash/host/dump.log"));
}

TEST(CrashHandlerSetting, WithOutputDisabledNothingIsInstalled) {
    test::TempDir dir;
    ChildResult r = runHost(dir, "segv", {{"ZORVAN_DIAG_DISABLE", "1"}});
    EXPECT_TRUE(r.killedBy(SIGSEGV)) << describe(r);
    EXPECT_FALSE(test::fileExists(dir.path() + "/crash/host/dump.log"));
}

/* The report's path, from the crash line on standard error. */
std::string reportPath(const std::string &err) {
    size_t at = err.find(", report ");
    if (at == std::string::npos) return "";
    at += strlen(", report ");
    return err.substr(at, err.find('\n', at) - at);
}

// ZDiagInitSignalHandler as the first call of a host that relies on
// automatic initialisation: the request waits for the initialisation that
// enables output, and a crash is reported as with an explicit one.
TEST(CrashHandlerSetting, AFirstCallBeforeAutomaticInitialisationIsInstalledWhenOutputIsEnabled) {
    test::TempDir dir;
    ChildResult r = runHost(dir, "segv",
                            {{"CRASH_HOST_EARLY_HANDLER", "1"}, {"ZORVAN_DIAG_ENABLE", "1"},
                             {"ZORVAN_DIAG_LOGDIR", dir.path()}});
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    EXPECT_NE(r.out.find("*** FATAL Application Error ***\nExiting ...\n"), std::string::npos) << describe(r);
    std::string path = reportPath(r.err);
    ASSERT_EQ(path.rfind(dir.path() + "/zdiag_", 0), 0u) << describe(r);
    std::string dump = readFile(path);
    EXPECT_NE(dump.find("\n*********** Crash report ************\nException code: 0xc0000005\n"), std::string::npos)
        << dump.substr(0, 800);
    EXPECT_NE(dump.find("host state: compId=39 dumpMode=1\n"), std::string::npos);
}

// Without ZORVAN_DIAG_ENABLE automatic initialisation leaves output
// disabled, and the request stays unanswered.
TEST(CrashHandlerSetting, AFirstCallIsNotInstalledWhileOutputStaysDisabled) {
    test::TempDir dir;
    ChildResult r = runHost(dir, "segv", {{"CRASH_HOST_EARLY_HANDLER", "1"}, {"ZORVAN_DIAG_LOGDIR", dir.path()}});
    EXPECT_TRUE(r.killedBy(SIGSEGV)) << describe(r);
    EXPECT_EQ(r.err.find("zdiag: crash:"), std::string::npos) << describe(r);
}

TEST(CrashHandlerSetting, AHostThatDoesNotCrashExitsNormally) {
    test::TempDir dir;
    ChildResult r = runHost(dir, "none");
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_NE(readFile(dir.path() + "/logs/diag.log").find("] about to crash\n"), std::string::npos);
}

/* Debug information names with control characters (an escape sequence
** that would clear the screen, one that sets the terminal's title, a line
** feed that would forge a line of the report) stand escaped in the frame
** table's symbol, Sig:, Line: and Inline: lines. */
TEST(CrashHandlerSetting, ControlCharactersInDebugNamesAreEscaped) {
    test::TempDir dir;
    ChildResult r = test::runProgram({ZDIAG_ODD_NAMES_HOST}, {{"CRASH_HOST_DIR", dir.path()}}, 120);
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    std::string dump = readFile(dir.path() + "/crash/host/dump.log");
    size_t table = dump.find("\n--# FV ");
    ASSERT_NE(table, std::string::npos) << dump;
    std::string frames = dump.substr(table);
    test::expectOddFrameZeroEscaped(frames);
    for (char c : {'\033', '\007'}) EXPECT_EQ(frames.find(c), std::string::npos) << static_cast<int>(c);
}

/* The demangler recurses once a nesting level: a name 800 levels deep
** either fits the alternate stack or stands mangled, and the report goes
** on past it to the end. */
TEST(CrashHandlerSetting, AMangledNameThatNestsDeepDoesNotCutTheReport) {
    test::TempDir dir;
    ChildResult r = test::runProgram({ZDIAG_ODD_NAMES_HOST, "deep"}, {{"CRASH_HOST_DIR", dir.path()}}, 120);
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    EXPECT_NE(r.err.find("zdiag: crash:"), std::string::npos) << describe(r);
    std::string dump = readFile(dir.path() + "/crash/host/dump.log");
    size_t table = dump.find("\n--# FV ");
    ASSERT_NE(table, std::string::npos) << dump;
    std::string frames = dump.substr(table);
    EXPECT_NE(frames.find("\n  0 .. "), std::string::npos) << frames.substr(0, 2000);
    EXPECT_NE(frames.find("_Z1fPPPPPPPP"), std::string::npos) << frames.substr(0, 2000);
    EXPECT_NE(frames.find(" main"), std::string::npos) << frames.substr(0, 4000);
}

/* The same name in a status dump on the small stacks thread pools give
** their threads, or on a main thread under a small limit: its frame and
** every caller are written. */
TEST(CrashHandlerSetting, AMangledNameThatNestsDeepKeepsADumpOnASmallThreadStackWhole) {
    const std::vector<std::vector<std::string>> hosts = {
        {ZDIAG_ODD_NAMES_HOST, "dump", "256"},
        {ZDIAG_ODD_NAMES_HOST, "dump", "128"},
        {"/bin/sh", "-c", "ulimit -s 256 && exec \"$0\" dump 0", ZDIAG_ODD_NAMES_HOST},
    };
    for (const std::vector<std::string> &host : hosts) {
        SCOPED_TRACE(host.back());
        test::TempDir dir;
        ChildResult r = test::runProgram(host, {{"CRASH_HOST_DIR", dir.path()}}, 120);
        ASSERT_TRUE(r.exitedWith(0)) << describe(r);
        std::string dump = readFile(dir.path() + "/crash/host/dump.log");
        EXPECT_NE(dump.find("_Z1dPPPPPPPP"), std::string::npos) << dump.substr(0, 3000);
        EXPECT_EQ(dump.find("Exception during Stack walk"), std::string::npos) << dump.substr(0, 3000);
        // The thread's start is the library's own wrapper of pthread_create.
        EXPECT_NE(dump.find(host[1] == "dump" ? "startThread" : " main"), std::string::npos) << dump;
    }
}

}  // namespace
}  // namespace zdiag
