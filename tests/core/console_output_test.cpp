// What reaches standard error: the line echo, the fall-back notes, a crash report without a dump file.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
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

std::string bodyOf(const std::string &text) {
    std::string out;
    for (size_t at = 0; (at = text.find(" [", at)) != std::string::npos;) {
        size_t start = text.rfind('\n', at) + 1, end = text.find('\n', at);
        out += text.substr(start, end - start + 1);
        at = end;
    }
    return out;
}

/* A child with ZORVAN_DIAG_STDERR set to `value`, its package initialised
** with logs in `logDir` and dumps below `dir`, that runs `body`. */
test::ChildResult runWithEcho(const char *value, const test::TempDir &dir, const std::string &logDir, int (*body)()) {
    return runInChild([&] {
        test::clearLibraryEnvironment();
        setenv("ZORVAN_DIAG_STDERR", value, 1);
        DiagPkgInitArgs args = {"t", "t", logDir.c_str(), dir.path().c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 1;
        return body();
    }, {}, 60);
}

// ZORVAN_DIAG_STDERR=1: every written line, exactly as in the file, also on
// standard error; dropped lines nowhere.
TEST(ConsoleOutput, LinesAreEchoedInFullOnStandardErrorWhenAsked) {
    for (const char *value : {"1", "0"}) {
        test::TempDir dir;
        std::string logDir = dir.path() + "/logs/";
        test::ChildResult r = runWithEcho(value, dir, logDir, [] {
            ZDiagLogEx(DIAG_COMP_DIAG, 1, "src/x.cpp", 12, "first 100%");
            ZDiagLog(DIAG_COMP_DIAG, 3, "dropped");
            ZDiagLog(DIAG_COMP_DIAG, 2, "second");
            return 0;
        });
        ASSERT_TRUE(r.exitedWith(0)) << describe(r);
        std::string lines = bodyOf(readFile(logDir + "diag.log"));
        ASSERT_NE(lines.find(":x.cpp@12] first 100%\n"), std::string::npos) << lines;
        EXPECT_EQ(r.err, std::string(value) == "1" ? lines : "") << value;
        EXPECT_EQ(r.out, "");
    }
}

size_t count(const std::string &text, const std::string &part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// ZORVAN_DIAG_STDERR=1 and a status dump: the dump, as dump.log holds it,
// also on standard error, once, after the lines logged before it.
TEST(ConsoleOutput, AStatusDumpGoesWholeToStandardErrorWhenAsked) {
    for (const char *value : {"1", "0"}) {
        test::TempDir dir;
        std::string logDir = dir.path() + "/logs/";
        test::ChildResult r = runWithEcho(value, dir, logDir, [] {
            ZDiagLog(DIAG_COMP_DIAG, 1, "before the dump");
            DiagDumpRequest request = {0, 0, nullptr};
            return ZDiagDumpStatus(&request);
        });
        ASSERT_TRUE(r.exitedWith(0)) << describe(r);
        std::string dump = readFile(dir.path() + "/t/dump.log");
        ASSERT_NE(dump.find("\n*********** End of component-level status dump   ************\n"), std::string::npos);
        if (std::string(value) == "1") {
            EXPECT_EQ(count(r.err, dump), 1u) << r.err.substr(0, 2000);
            EXPECT_LT(r.err.find("] before the dump\n"), r.err.find(dump));
        } else {
            EXPECT_EQ(r.err, "");
        }
    }
}

// A standard error that nobody reads (a full pipe) ends the dump's copy
// instead of holding the dump, and the library lock with it, for ever.
TEST(ConsoleOutput, AStandardErrorThatTakesNothingEndsTheDumpsCopy) {
    test::TempDir dir;
    std::string logDir = dir.path() + "/logs/";
    test::ChildResult r = runWithEcho("1", dir, logDir, [] {
        int ends[2];
        if (pipe(ends) != 0 || dup2(ends[1], 2) < 0) return 10;
        fcntl(2, F_SETFL, O_NONBLOCK);
        char fill[4096] = {};
        while (write(2, fill, sizeof fill) > 0) {
        }
        fcntl(2, F_SETFL, 0);
        // The announcement's line echo would wait as any write there does.
        ZDiagSetLogLevel(DIAG_COMP_DIAG, 1);
        DiagDumpRequest request = {0, 0, nullptr};
        return ZDiagDumpStatus(&request);
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_NE(readFile(dir.path() + "/t/dump.log").find("End of component-level status dump"), std::string::npos);
}

// And a crash dump: standard error holds it whole, with what the callbacks
// wrote into it once, before the one-line summary.
TEST(ConsoleOutput, ACrashDumpGoesWholeToStandardErrorWhenAsked) {
    test::TempDir dir;
    test::ChildResult r = test::runProgram({ZDIAG_CRASH_HOST, "segv", ""},
                                           {{"CRASH_HOST_DIR", dir.path()}, {"ZORVAN_DIAG_STDERR", "1"}}, 120);
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    std::string dump = readFile(dir.path() + "/crash/host/dump.log");
    ASSERT_NE(dump.find("*********** Crash report ************"), std::string::npos);
    size_t at = r.err.find(dump);
    ASSERT_NE(at, std::string::npos) << r.err.substr(0, 2000);
    EXPECT_EQ(count(r.err, "host state: compId=39 dumpMode=1\n"), 1u);
    EXPECT_EQ(r.err.find("zdiag: crash: SIGSEGV"), at + dump.size()) << r.err.substr(at + dump.size());
}

// No log directory can be made: lines go to standard output, and standard
// error says so once.
TEST(ConsoleOutput, AFallBackToStandardOutputIsSaidOnce) {
    test::TempDir dir;
    test::writeFile(dir.file("blocker"), "");
    std::string logDir = dir.file("blocker") + "/logs/";
    test::ChildResult r = runInChild([&] {
        test::clearLibraryEnvironment();
        DiagPkgInitArgs args = {"t", "t", logDir.c_str(), logDir.c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 1;
        for (int i = 0; i < 3; i++) ZDiagLog(DIAG_COMP_DIAG, 1, "to stdout");
        return 0;
    }, {}, 20);
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.err, "zdiag: no log file can be made in " + logDir + "; log lines go to standard output\n");
    size_t lines = 0;
    for (size_t at = 0; (at = r.out.find("] to stdout\n", at)) != std::string::npos; at++) lines++;
    EXPECT_EQ(lines, 3u) << r.out;
}

// A crash with no directory for its dump: the report is written on standard
// error instead, after a note that says why; the outcome stays the same.
TEST(ConsoleOutput, ACrashReportWithoutADumpFileGoesToStandardError) {
    test::TempDir dir;
    test::writeFile(dir.file("blocker"), "");
    test::ChildResult r = test::runProgram({ZDIAG_CRASH_HOST, "segv", ""}, {{"CRASH_HOST_DIR", dir.file("blocker")}}, 120);
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    EXPECT_NE(r.out.find("*** FATAL Application Error ***\nExiting ...\n"), std::string::npos) << r.out;
    std::string note = "zdiag: no dump file can be made in " + dir.file("blocker") + "/crash/host/";
    size_t at = r.err.find(note);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(note, at + 1), std::string::npos);
    EXPECT_NE(r.err.find("\n*********** Start of OS-level status dump ************\n", at), std::string::npos);
    EXPECT_NE(r.err.find("\n*********** End of component-level status dump   ************\n", at), std::string::npos);
}

}  // namespace
}  // namespace zdiag
