// Crashes that cooperate: the line on standard error, the crash header, core files, earlier and later handlers.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <dirent.h>

#include <string>
#include <vector>

#include "crash/crash_announce.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::readFile;

// Takes `env` by value, so adding the directory leaves the caller's list alone. The caller keeps
// `dir` alive after the child has ended, because dumpOf and the path checks still use it. `host`
// is replaced only by the sanitizer tests, which run another binary.
ChildResult runHost(const test::TempDir &dir, const char *how, test::EnvList env = {},
                    const char *host = ZDIAG_CRASH_HOST) {
    env.push_back({"CRASH_HOST_DIR", dir.path()});
    return test::runProgram({host, how}, env, 120);
}

std::string dumpOf(const test::TempDir &dir) { return readFile(dir.path() + "/crash/host/dump.log"); }

// Overlapping matches count too, as the search resumes one character past the last hit: "aa" is
// found twice in "aaa".
size_t count(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// `how` is both the host's argument and the suffix of the test's name, so it must be unique and
// made of letters, digits and underscores only. `line` has to match from the first byte of
// standard error, and `header` directly after the banner of the crash block.
struct Fault {
    const char *how;
    int signal;
    const char *line;    // the stderr line up to the exception code
    const char *header;  // the dump's crash lines
};

void PrintTo(const Fault &f, std::ostream *os) { *os << f.how; }

// Each text stops where the output begins to vary. The null store has a fixed address, so its line
// runs on to the thread id. The trap and the division report an address that changes between runs,
// so only its four leading zero digits are compared. abort() sends its signal, which leaves no
// fault address to print.
const Fault kFaults[] = {
    {"segv", SIGSEGV, "zdiag: crash: SIGSEGV (SEGV_MAPERR) at 0x0000000000000000, exception 0xc0000005, thread ",
     "Exception code: 0xc0000005\nSignal: SIGSEGV (11), code SEGV_MAPERR (1)\nFault address: 0x0000000000000000\n"},
#if defined(__aarch64__)
    // No trap for a division by zero there; __builtin_trap is a breakpoint.
    {"trap", SIGTRAP, "zdiag: crash: SIGTRAP (TRAP_BRKPT) at 0x0000", "Exception code: 0x80000003\nSignal: SIGTRAP (5), "
                                                                    "code TRAP_BRKPT (1)\nFault address: 0x0000"},
#else
    {"fpe", SIGFPE, "zdiag: crash: SIGFPE (FPE_INTDIV) at 0x0000", "Exception code: 0xc0000094\nSignal: SIGFPE (8), "
                                                                  "code FPE_INTDIV (1)\nFault address: 0x0000"},
#endif
    {"abort", SIGABRT, "zdiag: crash: SIGABRT (SI_TKILL), exception 0xe0000006, thread ",
     "Exception code: 0xe0000006\nSignal: SIGABRT (6), code SI_TKILL (-6)\nFault address: none (the signal was sent)\n"},
};

// Carries nothing but the parameter. Its tests are registered under the prefix Faults/, so the
// plain TEST of the same suite name further down stays a suite of its own.
class CrashReport : public ::testing::TestWithParam<Fault> {};

TEST_P(CrashReport, OneLineOnStandardErrorNamesSignalAddressThreadAndReport) {
    const Fault &f = GetParam();
    test::TempDir dir;
    ChildResult r = runHost(dir, f.how);
    // 254 is what a parent sees of exit status -2, since only the low eight bits are passed on.
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    EXPECT_EQ(r.out, "*** FATAL Application Error ***\nExiting ...\n");
    // Found at 0 and with a single newline in the whole text, the crash line is all that standard
    // error holds; the report path checked below, newline included, therefore ends it.
    EXPECT_EQ(r.err.find(f.line), 0u) << r.err;
    EXPECT_EQ(count(r.err, "\n"), 1u) << r.err;
    EXPECT_NE(r.err.find(" UTC, report " + dir.path() + "/crash/host/dump.log\n"), std::string::npos) << r.err;
    // The crash is on the main thread here, whose name is by default that of the executable.
    EXPECT_NE(r.err.find(" (crash_host), "), std::string::npos) << r.err;
}

TEST_P(CrashReport, TheDumpSaysAtItsTopThatItIsACrashReport) {
    const Fault &f = GetParam();
    test::TempDir dir;
    ChildResult r = runHost(dir, f.how);
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    std::string dump = dumpOf(dir);
    // Banner and header are searched as one string, so no line can slip in between them.
    size_t header = dump.find(std::string("\n*********** Crash report ************\n") + f.header);
    ASSERT_NE(header, std::string::npos) << dump.substr(0, 600);
    EXPECT_LT(header, dump.find("*********** Start of OS-level status dump ************"));
    // If the host line were missing, find would give npos, the largest size_t, and the comparison
    // would fail.
    EXPECT_LT(dump.find("*****  Logging host (pid "), header);
}

TEST_P(CrashReport, WithCoreSetTheSupervisorSeesTheRealSignal) {
    const Fault &f = GetParam();
    test::TempDir dir;
    // With this setting the process must end by the signal itself instead of exit status 254,
    // while the fatal message, the crash line and the complete dump stay as they are without it.
    ChildResult r = runHost(dir, f.how, {{"ZORVAN_DIAG_CORE", "1"}});
    ASSERT_TRUE(r.killedBy(f.signal)) << describe(r);
    EXPECT_EQ(r.out, "*** FATAL Application Error ***\nExiting ...\n");
    EXPECT_EQ(r.err.find("zdiag: crash: "), 0u) << r.err;
    EXPECT_NE(dumpOf(dir).find("End of component-level status dump"), std::string::npos);
}

// The generator names each instance after `how`, giving for example Faults/CrashReport.<test>/segv
// instead of a bare index.
INSTANTIATE_TEST_SUITE_P(Faults, CrashReport, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault> &i) { return i.param.how; });

TEST(CrashReportLine, NamesTheFaultingThreadWhenItIsNotTheMainOne) {
    test::TempDir dir;
    ChildResult r = runHost(dir, "thread");
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    size_t at = r.err.find(", thread ");
    ASSERT_NE(at, std::string::npos) << r.err;
    // 9 is the length of ", thread "; atol then stops at the first character after the digits.
    long tid = atol(r.err.c_str() + at + 9);
    std::string dump = dumpOf(dir);
    size_t pidAt = dump.find("Logging host (pid ");
    ASSERT_NE(pidAt, std::string::npos) << dump.substr(0, 300);
    // 18 is the length of "Logging host (pid ".
    long pid = atol(dump.c_str() + pidAt + 18);
    EXPECT_GT(tid, 0);
    // On Linux the main thread's id equals the process id, so a different number shows that
    // another thread was named.
    EXPECT_NE(tid, pid);
}

/* Seconds since 1970 of "YYYY-MM-DD hh:mm:ss UTC" at the start of `text`; -1 when it is not that. */
long long utcSeconds(const char *text) {
    // Zeroed first because strptime fills in only the fields its format names, and timegm reads
    // others as well.
    struct tm t = {};
    const char *end = strptime(text, "%Y-%m-%d %H:%M:%S UTC", &t);
    // timegm takes the fields as UTC; mktime would shift them by the machine's time zone. Text
    // after "UTC" is ignored, so a pointer into the middle of a dump will do.
    return end == nullptr ? -1 : static_cast<long long>(timegm(&t));
}

// The crash block names the crashing thread, as the line on standard error
// does, and the moment of the crash in UTC.
TEST(CrashReport, TheCrashBlockNamesTheThreadAndTheTime) {
    test::TempDir dir;
    // Read before the host starts and again after it ends, to bracket the crash. The bounds are
    // inclusive, as a whole run can fall within one second.
    long long before = static_cast<long long>(time(nullptr));
    ChildResult r = runHost(dir, "named_thread");
    long long after = static_cast<long long>(time(nullptr));
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    size_t at = r.err.find(", thread ");
    ASSERT_NE(at, std::string::npos) << r.err;
    long tid = atol(r.err.c_str() + at + 9);
    std::string dump = dumpOf(dir);
    // Built with the id taken from standard error, which ties the two outputs to the same thread.
    // It ends in "Time: ", so its length added to its position leads straight to the date.
    std::string thread = "\nThread: " + std::to_string(tid) + " (worker-7)\nTime: ";
    size_t block = dump.find("\n*********** Crash report ************\n");
    size_t line = dump.find(thread);
    ASSERT_NE(line, std::string::npos) << dump.substr(0, 600);
    EXPECT_LT(block, line);
    EXPECT_LT(line, dump.find("*********** Start of OS-level status dump ************"));
    long long when = utcSeconds(dump.c_str() + line + thread.size());
    EXPECT_GE(when, before) << dump.substr(line, 80);
    EXPECT_LE(when, after) << dump.substr(line, 80);
    EXPECT_NE(r.err.find(" (worker-7), "), std::string::npos) << r.err;
}

TEST(CrashReportLine, NamesStandardErrorWhenTheDumpFileCannotBeMade) {
    test::TempDir dir;
    // A plain file occupies the name of the crash directory, so no dump file can be made below it
    // and the report has to go to standard error.
    test::writeFile(dir.file("crash"), "a file where the crash directory should be");
    ChildResult r = runHost(dir, "segv");
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    size_t report = r.err.find("Exception code: 0xc0000005\n");
    size_t line = r.err.find("zdiag: crash: SIGSEGV (SEGV_MAPERR)");
    ASSERT_NE(report, std::string::npos) << r.err;
    ASSERT_NE(line, std::string::npos) << r.err;
    // The report's text comes first and the one-line summary after it; the search below starts at
    // that summary for the same reason.
    EXPECT_LT(report, line);
    EXPECT_NE(r.err.find(" UTC, report standard error\n", line), std::string::npos) << r.err;
}

TEST(CrashReportLine, IsFormedWithoutTheCLibrarysTimeAndCutsToItsBuffer) {
    // The record is filled by hand and the time is passed in, so the expected text is exact. The
    // second exception parameter holds the address that is printed after "at".
    EXCEPTION_RECORD record = {};
    record.ExceptionCode = 0xC0000005;
    record.Signal = SIGBUS;
    record.SignalCode = BUS_ADRERR;
    record.NumberParameters = 2;
    record.ExceptionInformation[1] = 0xdeadbeef;
    char line[256];
    // The times cover the epoch, the last second of a leap day (951782400 is midnight of
    // 2000-02-29, and 86399 seconds are added) and a date late in a year.
    struct Case {
        time_t when;
        const char *text;
    } cases[] = {
        {0, "1970-01-01 00:00:00 UTC"},
        {951782400 + 86399, "2000-02-29 23:59:59 UTC"},
        {1798070400, "2026-12-24 00:00:00 UTC"},
    };
    for (const Case &c : cases) {
        // An empty thread name leaves out the parentheses altogether: "thread 77, " and not
        // "thread 77 (), ".
        size_t n = formatCrashLine(line, sizeof line, &record, 77, "", c.when);
        EXPECT_EQ(std::string(line, n), std::string("zdiag: crash: SIGBUS (BUS_ADRERR) at 0x00000000deadbeef, "
                                                     "exception 0xc0000005, thread 77, ") +
                                             c.text + ", report none\n");
    }
    // A signal and a code without a known name are printed as numbers.
    record.Signal = 77;
    record.SignalCode = -77;
    // The cut line fills all 24 bytes: 23 characters up to the comma, then the newline, which is
    // kept even when the text is cut. No room is left for a terminating null, so the returned
    // length must be used to read the buffer.
    size_t n = formatCrashLine(line, 24, &record, 1, "name", 0);
    EXPECT_EQ(std::string(line, n), "zdiag: crash: 77 (-77),\n");
}

// Whether this machine lets a process in `dir` leave a core file there, and
// what its name starts with; the reason when it does not.
bool coreFilesPossible(std::string *prefix, std::string *reason) {
#ifdef __SANITIZE_ADDRESS__
    // The host is built as this test is; the sanitizer sets its core limit
    // to 0 at start-up, as its shadow memory would make a core file huge.
    *reason = "AddressSanitizer turns core files off in the host (disable_coredump)";
    return false;
#endif
    std::string pattern = readFile("/proc/sys/kernel/core_pattern");
    while (!pattern.empty() && pattern.back() == '\n') pattern.pop_back();
    struct rlimit limit;
    getrlimit(RLIMIT_CORE, &limit);
    // Only the hard limit matters, because the test raises the soft one up to it in the child.
    if (limit.rlim_max == 0) {
        *reason = "the hard limit of core files (ulimit -Hc) is 0";
        return false;
    }
    // A leading '|' pipes the core to a program, and a '/' places it by a path of its own; in both
    // cases the test's directory would stay empty.
    if (pattern.empty() || pattern[0] == '|' || pattern.find('/') != std::string::npos) {
        *reason = "kernel.core_pattern '" + pattern + "' does not write into the process's directory";
        return false;
    }
    *prefix = pattern.substr(0, pattern.find('%'));
    // The prefix is what stands before the first '%': "core.%p" gives "core.", and a pattern
    // without '%' is kept whole. "%e.core" gives nothing, and an empty prefix would match every
    // directory entry.
    if (prefix->empty()) {
        *reason = "kernel.core_pattern '" + pattern + "' has no fixed prefix to look for";
        return false;
    }
    return true;
}

TEST(CrashCore, WithCoreSetTheKernelWritesACoreFile) {
    test::TempDir dir;
    std::string prefix, reason;
    bool possible = coreFilesPossible(&prefix, &reason);
    std::string host = ZDIAG_CRASH_HOST;
    // Does by hand what runHost does, because the core limit and the working directory must be set
    // inside the child; both survive the exec.
    ChildResult r = test::runInChild([&] {
        struct rlimit limit;
        getrlimit(RLIMIT_CORE, &limit);
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_CORE, &limit);
        // A core pattern without a slash is resolved against the working directory of the crashing
        // process. The statuses 20 and 21 tell a failed set-up or exec apart from a death by
        // signal.
        if (chdir(dir.path().c_str()) != 0) return 20;
        setenv("CRASH_HOST_DIR", dir.path().c_str(), 1);
        setenv("ZORVAN_DIAG_CORE", "1", 1);
        execl(host.c_str(), host.c_str(), "segv", static_cast<char *>(nullptr));
        return 21;
    });
    // Whatever the machine allows, a supervisor sees the real signal.
    ASSERT_TRUE(r.killedBy(SIGSEGV)) << describe(r);
    // Checked before the skip, so the report is tested even on machines that cannot write a core
    // file.
    EXPECT_NE(dumpOf(dir).find("Signal: SIGSEGV (11)"), std::string::npos);
    if (!possible) GTEST_SKIP() << "no core file can be written on this machine: " << reason;
    EXPECT_TRUE(r.coreDumped) << describe(r);
    bool found = false;
    // rfind with position 0 tests only the start of each name, so a process id added by the kernel
    // does not matter.
    if (DIR *d = opendir(dir.path().c_str())) {
        while (dirent *e = readdir(d)) found = found || std::string(e->d_name).rfind(prefix, 0) == 0;
        closedir(d);
    }
    EXPECT_TRUE(found) << "no file named " << prefix << "* in " << dir.path();
}

TEST(PreviousHandler, AHostsHandlerFromBeforeIsNotCalledByDefault) {
    test::TempDir dir;
    // The host has a handler of its own in place before the library's; without the second setting
    // it must stay silent and the exit status must remain the library's.
    ChildResult r = runHost(dir, "segv", {{"CRASH_HOST_BEFORE", "1"}});
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    EXPECT_EQ(r.err.find("host handler"), std::string::npos) << r.err;
}

TEST(PreviousHandler, WhenAskedItGetsTheRealFaultAfterTheReport) {
    struct Case {
        // Code 1 is SEGV_MAPERR and code -6 is SI_TKILL. These are the values of the original
        // fault; a SIGSEGV sent again with kill would show another code.
        const char *how;
        const char *told;
    } cases[] = {{"segv", "host handler: signal 11 code 1\n"}, {"abort", "host handler: signal 6 code -6\n"}};
    for (const Case &c : cases) {
        test::TempDir dir;
        ChildResult r = runHost(dir, c.how, {{"CRASH_HOST_BEFORE", "1"}, {"ZORVAN_DIAG_PREVIOUS_HANDLER", "1"}});
        // Status 7 instead of 254 shows that the host's handler, running last, decided how the
        // process ended.
        ASSERT_TRUE(r.exitedWith(7)) << describe(r);
        EXPECT_EQ(r.out, "*** FATAL Application Error ***\nExiting ...\n");
        size_t ours = r.err.find("zdiag: crash: "), theirs = r.err.find(c.told);
        ASSERT_NE(theirs, std::string::npos) << r.err;
        EXPECT_LT(ours, theirs) << r.err;
        EXPECT_NE(dumpOf(dir).find("End of component-level status dump"), std::string::npos);
    }
}

TEST(PreviousHandler, ItComesBeforeTheCoreSetting) {
    test::TempDir dir;
    // With both settings on, status 7 shows that the earlier handler was given the crash; the core
    // setting alone would have ended the process by SIGSEGV.
    ChildResult r = runHost(dir, "segv",
                            {{"CRASH_HOST_BEFORE", "1"}, {"ZORVAN_DIAG_PREVIOUS_HANDLER", "1"}, {"ZORVAN_DIAG_CORE", "1"}});
    EXPECT_TRUE(r.exitedWith(7)) << describe(r);
}

TEST(LaterHandler, ReplacesOursAndReachesTheReportOnlyByCallingIt) {
    {
        test::TempDir dir;
        ChildResult r = runHost(dir, "segv", {{"CRASH_HOST_AFTER", "chain"}});
        ASSERT_TRUE(r.exitedWith(254)) << describe(r);
        // The two texts must be adjacent and at the very start: the later handler speaks first,
        // then passes the signal on to the library's.
        EXPECT_EQ(r.err.find("later handler: signal 11 code 1\nzdiag: crash: SIGSEGV"), 0u) << r.err;
        EXPECT_NE(dumpOf(dir).find("End of component-level status dump"), std::string::npos);
    }
    {
        test::TempDir dir;
        ChildResult r = runHost(dir, "segv", {{"CRASH_HOST_AFTER", "alone"}});
        ASSERT_TRUE(r.exitedWith(9)) << describe(r);
        // Compared whole, as a handler that does not chain must leave no trace of the library's
        // report, neither here nor as a dump file.
        EXPECT_EQ(r.err, "later handler: signal 11 code 1\n");
        EXPECT_FALSE(test::fileExists(dir.path() + "/crash/host/dump.log"));
    }
}

#ifdef ZDIAG_CRASH_HOST_ASAN
// handle_segv=1 has the sanitizer install its own SIGSEGV handler, and detect_leaks=0 keeps a leak
// check at exit from adding output or changing the status.
constexpr const char *kAsanOptions = "handle_segv=1:detect_leaks=0";

TEST(SanitizerHost, TheSanitizersReportFollowsOursByDefault) {
    test::TempDir dir;
    // No setting asks for a previous handler here, yet the sanitizer's is called, unlike an
    // ordinary handler of the host's.
    ChildResult r = runHost(dir, "segv", {{"ASAN_OPTIONS", kAsanOptions}}, ZDIAG_CRASH_HOST_ASAN);
    ASSERT_TRUE(r.exited) << describe(r);
    EXPECT_NE(r.exitCode, 254) << describe(r);
    EXPECT_EQ(r.out, "*** FATAL Application Error ***\nExiting ...\n");
    size_t ours = r.err.find("zdiag: crash: SIGSEGV (SEGV_MAPERR) at 0x0000000000000000"),
           theirs = r.err.find("ERROR: AddressSanitizer: SEGV on unknown address");
    ASSERT_NE(ours, std::string::npos) << r.err;
    ASSERT_NE(theirs, std::string::npos) << r.err;
    EXPECT_LT(ours, theirs);
    // Searched from the sanitizer's own report onwards, so a mention of the function in earlier
    // output cannot satisfy it.
    EXPECT_NE(r.err.find("crashNow", theirs), std::string::npos) << "the sanitizer saw the real fault\n" << r.err;
    EXPECT_NE(dumpOf(dir).find("End of component-level status dump"), std::string::npos);
}

TEST(SanitizerHost, TheSettingZeroKeepsTheSanitizerOut) {
    test::TempDir dir;
    // An explicit "0" differs from leaving the variable unset: it restores the plain ending with
    // status 254.
    ChildResult r = runHost(dir, "segv", {{"ASAN_OPTIONS", kAsanOptions}, {"ZORVAN_DIAG_PREVIOUS_HANDLER", "0"}},
                            ZDIAG_CRASH_HOST_ASAN);
    ASSERT_TRUE(r.exitedWith(254)) << describe(r);
    EXPECT_EQ(r.err.find("AddressSanitizer"), std::string::npos) << r.err;
}
#endif

}  // namespace
}  // namespace zdiag
