// Package initialisation: where the directories go, the log name, the enable decision.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "core/diag_state.h"
#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"
#include "util/fault_seam.h"
#include "util/str_escape.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::EnvList;
using test::runInChild;


// Checks what package initialisation leaves in the library's process-wide state: directories, log
// name, enable flag, levels and counter. Cases that need their own environment run in a forked
// child and come back as an exit code or captured text, so nothing they set reaches the parent.
// The other tests call the library directly, and their exact values for gInitCount hold only in a
// process that has not initialised it before. Clearing the library's environment comes first in
// the tests that depend on it, since the directories and the enable decision are read from
// variables. The last test covers the escaping that named processes go through.
struct DirCase {
    const char *name;
    const char *dataRoot;        // null: no configuration file
    EnvList env;
    bool useEx;                  // ZDiagPkgInitEx with the fields below, else ZDiagPkgInit(serviceName)
    const char *serviceName;
    const char *logBaseName;
    const char *logDir;
    const char *crashDir;
    int noPidSuffix;
    const char *expectLogDir;
    const char *expectCrashDir;
    const char *expectLogName;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of DirCase.
// Without it a failing case would be shown as raw bytes.
void PrintTo(const DirCase &c, std::ostream *os) { *os << c.name; }

// Each row fixes one step of the precedence. A given logDir wins; next comes services/<name>/diag/
// under the data root, then host/diag/<log name>/ when there is only a base name, then the
// fallback. The fallback takes the first of ZORVAN_DIAG_LOGDIR, TMPDIR, TMP and TEMP that is set,
// else /tmp. Directories end in a separator even when the input lacks one. noPidSuffix drops the
// pid only from a logBaseName: "base" stays "base", while "svc" with the same flag is still
// "svc_{pid}".
const DirCase kDirCases[] = {
    // Log directory rows.
    {"LogDirGiven", "/srv/data", {}, true, "svc", nullptr, "/logs", nullptr, 0, "/logs/", "/srv/data/host/diag/",
     "svc_{pid}"},
    {"ServiceDirectory", "/srv/data", {}, true, "svc", nullptr, nullptr, nullptr, 0, "/srv/data/services/svc/diag/",
     "/srv/data/host/diag/", "svc_{pid}"},
    {"HostDirectoryWithLogName", "/srv/data", {}, true, nullptr, "base", nullptr, nullptr, 0,
     "/srv/data/host/diag/base_{pid}/", "/srv/data/host/diag/", "base_{pid}"},
    {"NoRootUsesTheFallback", nullptr, {{"TMP", "/var/t"}}, true, "svc", nullptr, nullptr, nullptr, 0,
     "/var/t/svc_{pid}/", "/var/t/", "svc_{pid}"},
    {"NoServiceButCrashDirUsesTheFallback", "/srv/data", {{"TMP", "/var/t"}}, true, nullptr, nullptr, nullptr,
     "/crash/", 0, "/var/t/zdiag_{pid}/", "/crash/", "zdiag_{pid}"},
    // Crash directory rows.
    {"CrashDirGivenWithoutSeparator", nullptr, {{"TMP", "/var/t"}}, true, nullptr, "b", "/l", "/crash", 1, "/l/",
     "/crash/", "b"},
    {"CrashDirFromTheRoot", "/srv/data", {}, true, "svc", nullptr, "/l/", nullptr, 0, "/l/", "/srv/data/host/diag/",
     "svc_{pid}"},
    {"CrashDirFromTheFallback", nullptr, {{"TMP", "/var/t/"}}, true, nullptr, nullptr, "/l", nullptr, 0, "/l/",
     "/var/t/", "zdiag_{pid}"},
    // The fallback chain.
    {"FallbackPrefersLogDirVariable", nullptr,
     {{"ZORVAN_DIAG_LOGDIR", "/a"}, {"TMPDIR", "/b"}, {"TMP", "/c"}, {"TEMP", "/d"}}, true, nullptr, nullptr, nullptr,
     nullptr, 0, "/a/zdiag_{pid}/", "/a/", "zdiag_{pid}"},
    {"FallbackThenTmpdir", nullptr, {{"TMPDIR", "/b"}, {"TMP", "/c"}, {"TEMP", "/d"}}, true, nullptr, nullptr,
     nullptr, nullptr, 0, "/b/zdiag_{pid}/", "/b/", "zdiag_{pid}"},
    {"FallbackThenTemp", nullptr, {{"TEMP", "/d"}}, true, nullptr, nullptr, nullptr, nullptr, 0, "/d/zdiag_{pid}/",
     "/d/", "zdiag_{pid}"},
    {"FallbackLastResort", nullptr, {}, true, nullptr, nullptr, nullptr, nullptr, 0, "/tmp/zdiag_{pid}/", "/tmp/",
     "zdiag_{pid}"},
    {"EmptyFallbackCounts", nullptr, {{"TMPDIR", ""}, {"TMP", "/c"}}, true, nullptr, nullptr, nullptr, nullptr, 0,
     "/zdiag_{pid}/", "/", "zdiag_{pid}"},
    // Log name forms.
    {"BaseNameAlone", nullptr, {}, true, "svc", "base", "/l", "/c", 1, "/l/", "/c/", "base"},
    {"ServiceNameKeepsThePid", nullptr, {}, true, "svc", nullptr, "/l", "/c", 1, "/l/", "/c/", "svc_{pid}"},
    // ZDiagPkgInit escapes the name.
    {"NamedProcess", "/srv/data", {}, false, "my svc", nullptr, nullptr, nullptr, 0,
     "/srv/data/services/my%20svc/diag/", "/srv/data/host/diag/", "my%20svc_{pid}"},
    {"AutomaticInitialisation", nullptr, {{"TMP", "/var/t"}}, false, nullptr, nullptr, nullptr, nullptr, 0,
     "/var/t/zdiag_{pid}/", "/var/t/", "zdiag_{pid}"},
};

class DirectoryTest : public ::testing::TestWithParam<DirCase> {};

// The child prints its pid on the first line and the resolved state, separated by bars, on the
// second. The parent needs that pid to fill in the expected names.
TEST_P(DirectoryTest, ResolvesTheDirectoriesAndTheLogName) {
    const DirCase &c = GetParam();
    test::TempDir dir;
    std::string cfg = dir.file("zorvan.cfg");
    // The data root reaches the library only through this mapping and ZORVAN_CFG, so a row with a
    // null dataRoot gets neither.
    if (c.dataRoot) test::writeFile(cfg, std::string("[mapping]\nalias1=data\nmapping1=") + c.dataRoot + "\n");
    ChildResult r = runInChild([&] {
        test::clearLibraryEnvironment();
        for (const auto &[k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
        if (c.dataRoot) setenv("ZORVAN_CFG", cfg.c_str(), 1);
        int rc;
        if (c.useEx) {
            // The 1 makes this an explicit initialisation; with 0 there, a call on an already
            // initialised package only counts, as AutomaticAfterExplicitOnlyCounts shows.
            DiagPkgInitArgs args = {c.serviceName, c.logBaseName, c.logDir, c.crashDir, 1, c.noPidSuffix};
            rc = ZDiagPkgInitEx(&args);
        } else {
            rc = ZDiagPkgInit(c.serviceName);
        }
        printf("%d\n%d|%s|%s|%s|%d", getpid(), rc, dsv.logDir, dsv.crashDir, dsv.logName, dsv.pkgInitDone.load());
        return 0;
    });
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    size_t nl = r.out.find('\n');
    std::string pid = r.out.substr(0, nl);
    std::string expected = std::string("0|") + c.expectLogDir + "|" + c.expectCrashDir + "|" + c.expectLogName + "|1";
    // A row can hold the placeholder twice, in the directory and in the name. With pid 42,
    // NoRootUsesTheFallback becomes "0|/var/t/svc_42/|/var/t/|svc_42|1". The loop ends because a
    // pid never contains the placeholder.
    for (size_t at; (at = expected.find("{pid}")) != std::string::npos;) expected.replace(at, 5, pid);
    EXPECT_EQ(r.out.substr(nl + 1), expected);
}

// The row names become test names, so they must be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(Cases, DirectoryTest, ::testing::ValuesIn(kDirCases),
                         [](const ::testing::TestParamInfo<DirCase> &i) { return i.param.name; });

// The escaped form is only for paths and the log name; procName keeps the caller's text. The
// levels show the defaults: 2 for the library's own component, 1 for the other predefined ones
// checked.
TEST(PkgInit, ANamedProcessKeepsItsNameUnescaped) {
    test::clearLibraryEnvironment();
    ASSERT_EQ(ZDiagPkgInit("my svc"), 0);
    EXPECT_STREQ(dsv.procName, "my svc");
    EXPECT_EQ(dsv.enabled.load(), 1);
    EXPECT_EQ(gInitCount, 1);
    EXPECT_EQ(ZDiagGetLogLevel(DIAG_COMP_DIAG), 2);
    EXPECT_EQ(ZDiagGetLogLevel(2), 1);
    EXPECT_EQ(ZDiagGetLogLevel(DIAG_NUM_PREDEF - 1), 1);
}

struct EnableCase {
    bool explicitInit;
    bool enable, disable;
    int expected;
};

// A named initialisation enables output and an automatic one does not, unless ZORVAN_DIAG_ENABLE
// is set. ZORVAN_DIAG_DISABLE beats both: {true, true, true} still gives 0.
TEST(PkgInit, TheEnableDecision) {
    const EnableCase cases[] = {
        {true, false, false, 1}, {true, false, true, 0}, {true, true, true, 0},  {false, false, false, 0},
        {false, true, false, 1}, {false, true, true, 0}, {false, false, true, 0},
    };
    for (const EnableCase &c : cases) {
        ChildResult r = runInChild([&c] {
            test::clearLibraryEnvironment();
            setenv("TMP", "/var/t", 1);
            if (c.enable) setenv("ZORVAN_DIAG_ENABLE", "1", 1);
            if (c.disable) setenv("ZORVAN_DIAG_DISABLE", "1", 1);
            int rc = c.explicitInit ? ZDiagPkgInit("svc") : ZDiagPkgInit(nullptr);
            // The exit code carries the flag itself, so a failed call needs a value that is
            // neither 0 nor 1.
            return rc == 0 ? dsv.enabled.load() : 9;
        });
        EXPECT_TRUE(r.exitedWith(c.expected)) << c.explicitInit << c.enable << c.disable << describe(r);
    }
}

TEST(PkgInit, TellsWhereFilesGoOrThatOutputIsDisabled) {
    struct Case {
        EnvList env;
        const char *name;
        const char *out;
    } cases[] = {
        {{{"ZORVAN_DIAG_DEBUG", "1"}}, nullptr,
         "Diag output is disabled. To enable, set env var ZORVAN_DIAG_ENABLE and re-run the process.\n"},
        {{}, nullptr, ""},
        {{}, "svc", ""},
        {{{"ZORVAN_DIAG_ENABLE", ""}}, "svc",
         "Diagnostic info will be logged in directory /var/t/svc_{pid}/\n"
         "Crash info will be logged in directory /var/t/\n"},
    };
    for (const Case &c : cases) {
        ChildResult r = runInChild([&c] {
            test::clearLibraryEnvironment();
            setenv("TMP", "/var/t", 1);
            for (const auto &[k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
            return ZDiagPkgInit(c.name) == 0 ? 0 : 1;
        });
        ASSERT_TRUE(r.exitedWith(0)) << describe(r);
        std::string expected = c.out;
        size_t at = expected.find("{pid}");
        if (at != std::string::npos) {
            // The parent does not know the child's pid, so it is cut out of the output: the text
            // after "svc_" (four characters) up to the next slash.
            size_t start = r.out.find("svc_") + 4;
            expected.replace(at, 5, r.out.substr(start, r.out.find('/', start) - start));
        }
        // Searching for an empty string always succeeds, so a silent case has to be checked by the
        // absence of "Diag", which begins both kinds of message.
        if (expected.empty()) {
            EXPECT_EQ(r.out.find("Diag"), std::string::npos) << r.out;
        } else {
            EXPECT_NE(r.out.find(expected), std::string::npos) << r.out;
        }
    }
}

// Once initialised, the null name and the arguments with a 0 in the fifth field both succeed and
// raise the counter, from 1 to 3, but leave name, directory and levels alone. "other", "/x" and
// "/y" are ignored.
TEST(PkgInit, AutomaticAfterExplicitOnlyCounts) {
    test::clearLibraryEnvironment();
    ASSERT_EQ(ZDiagPkgInit("svc"), 0);
    // Copies, not pointers: the later comparison has to be against the old text even if the
    // library reuses or replaces its buffers.
    std::string logName = dsv.logName, logDir = dsv.logDir;
    ZDiagSetLogLevel(5, 3);
    EXPECT_EQ(ZDiagPkgInit(nullptr), 0);
    DiagPkgInitArgs args = {"other", nullptr, "/x", "/y", 0, 0};
    EXPECT_EQ(ZDiagPkgInitEx(&args), 0);
    EXPECT_EQ(gInitCount, 3);
    EXPECT_EQ(dsv.logName, logName);
    EXPECT_EQ(dsv.logDir, logDir);
    EXPECT_EQ(ZDiagGetLogLevel(5), 3);
    EXPECT_EQ(ZDiagPkgInitEx(nullptr), DIAG_E_BADARG);
}

// Unlike an automatic call, a second named one starts over: the component's own stream and the
// shared one are reset to null, and level 3 falls back to the default 1. The counter still goes
// up.
TEST(PkgInit, AnExplicitReinitialisationClosesStreamsAndResetsLevels) {
    test::clearLibraryEnvironment();
    test::TempDir dir;
    ASSERT_EQ(ZDiagPkgInit("first"), 0);
    std::string firstName = dsv.logName;
    ZDiagSetLogLevel(5, 3);
    gDiagInfo[5].logFp = fopen(dir.file("own").c_str(), "a");
    dsv.logFp = fopen(dir.file("diag").c_str(), "a");
    ASSERT_EQ(ZDiagPkgInit("second"), 0);
    EXPECT_EQ(gDiagInfo[5].logFp, nullptr);
    EXPECT_EQ(dsv.logFp, nullptr);
    EXPECT_NE(std::string(dsv.logName), firstName);
    // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
    // test.
    EXPECT_EQ(std::string(dsv.logName).rfind("second_", 0), 0u);
    EXPECT_STREQ(dsv.procName, "second");
    EXPECT_EQ(ZDiagGetLogLevel(5), 1);
    EXPECT_EQ(gInitCount, 2);
}

// No init call is made here. The level query triggers the automatic initialisation, which counts
// once and uses the name zdiag but leaves output disabled.
TEST(PkgInit, AnAutomaticLogNameSurvivesALaterAutomaticOne) {
    test::clearLibraryEnvironment();
    ASSERT_EQ(ZDiagGetLogLevel(1), 2);  // the prologue initialises
    EXPECT_EQ(dsv.pkgInitDone.load(), 1);
    EXPECT_EQ(dsv.enabled.load(), 0);
    EXPECT_EQ(gInitCount, 1);
    EXPECT_EQ(std::string(dsv.logName).rfind("zdiag_", 0), 0u);
}

// Even when the counter falls from 1 to 0, the package stays initialised and the log stream stays
// set, so the counter does not control the lifetime of either.
TEST(PkgInit, PkgTermOnlyLowersTheCounter) {
    test::clearLibraryEnvironment();
    test::TempDir dir;
    ASSERT_EQ(ZDiagPkgInit("svc"), 0);
    dsv.logFp = fopen(dir.file("diag").c_str(), "a");
    ZDiagPkgTerm();
    EXPECT_EQ(gInitCount, 0);
    EXPECT_EQ(dsv.pkgInitDone.load(), 1);
    EXPECT_NE(dsv.logFp, nullptr);
}

// With the start-up flag at 0 each entry point refuses in its own way: the init calls with
// DIAG_E_NODLL, registration with DIAG_NO_COMP, the level query with 0 and the setters with
// DIAG_E_NOINIT. The flag is left at 0 afterwards.
TEST(PkgInit, RefusedBeforeStartUp) {
    gDiagDllInitDone.store(0);
    EXPECT_EQ(ZDiagPkgInit("svc"), DIAG_E_NODLL);
    DiagPkgInitArgs args = {};
    EXPECT_EQ(ZDiagPkgInitEx(&args), DIAG_E_NODLL);
    EXPECT_EQ(ZDiagRegisterComponent("x"), DIAG_NO_COMP);
    EXPECT_EQ(ZDiagGetLogLevel(1), 0);
    EXPECT_EQ(ZDiagSetLogLevel(1, 2), DIAG_E_NOINIT);
    EXPECT_EQ(ZDiagSetLogLevelEx("all"), DIAG_E_NOINIT);
}

// nth is the allocation that fails, counted from arming. The text in out must match the location
// the library prints, so the two change together.
struct NomemCase {
    const char *name;
    bool withRoot;
    bool longDirs;
    int nth;
    const char *out;
};

TEST(PkgInit, AllocationFailuresAreReportedWithTheirLocation) {
    const NomemCase cases[] = {
        // With a data root the lookup allocates four times first.
        {"ServiceDirectory", true, false, 5, "error=-22, diag=malloc@diag:475\n"},
        {"HostDirectory", true, false, 6, "error=-22, diag=malloc@diag:492\n"},
        {"GrowLogDir", false, true, 2, "error=-22, diag=realloc@diag:563\n"},
        {"GrowCrashDir", false, true, 3, "error=-22, diag=realloc@diag:574\n"},
    };
    test::TempDir dir;
    std::string cfg = dir.file("z.cfg");
    test::writeFile(cfg, "[mapping]\nalias1=data\nmapping1=/srv\n");
    // Long enough that both directory buffers have to grow; the two realloc rows depend on it.
    std::string longDir(1500, 'd');
    for (const NomemCase &c : cases) {
        ChildResult r = runInChild([&] {
            test::clearLibraryEnvironment();
            setenv("ZORVAN_DIAG_DEBUG", "1", 1);
            if (c.withRoot) setenv("ZORVAN_CFG", cfg.c_str(), 1);
            std::string l = "/" + longDir, k = "/k" + longDir;
            DiagPkgInitArgs args = {"svc", nullptr, c.longDirs ? l.c_str() : nullptr, c.longDirs ? k.c_str() : nullptr,
                                    1, 0};
            // Armed right before the call because nth depends on the exact order of the library's
            // allocations: an added or removed one shifts the rows. It is disarmed before the
            // retry, which has to succeed.
            armFault(FaultSite::Alloc, c.nth);
            int rc = ZDiagPkgInitEx(&args);
            disarmFaults();
            // A failed attempt must not be marked as done, or the retry would have nothing to do.
            // Exit code 1 means a wrong failure, 2 a retry that did not recover.
            if (rc != DIAG_E_NOMEM || dsv.pkgInitDone.load() != 0) return 1;
            // The next operation tries again, and succeeds.
            return ZDiagPkgInitEx(&args) == 0 && dsv.pkgInitDone.load() == 1 ? 0 : 2;
        });
        EXPECT_TRUE(r.exitedWith(0)) << c.name << describe(r);
        EXPECT_NE(r.out.find(c.out), std::string::npos) << c.name << ": " << r.out;
    }
}

// Escaping the name comes before the rest of the initialisation, so its failure returns
// DIAG_E_NOMEM with no message even in debug mode, unlike the failures above.
TEST(PkgInit, ANameThatCannotBeEscapedFailsSilently) {
    ChildResult r = runInChild([] {
        test::clearLibraryEnvironment();
        setenv("ZORVAN_DIAG_DEBUG", "1", 1);
        armFault(FaultSite::Alloc);
        return ZDiagPkgInit("svc") == DIAG_E_NOMEM && dsv.pkgInitDone.load() == 0 ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.out, "");
}

// Initialisation goes on without a log name, so code that reads dsv.logName has to allow for null
// even after a successful call.
TEST(PkgInit, ALogNameThatCannotBeAllocatedIsNoError) {
    test::clearLibraryEnvironment();
    DiagPkgInitArgs args = {"svc", nullptr, "/l", "/c", 1, 0};
    armFault(FaultSite::Alloc);
    EXPECT_EQ(ZDiagPkgInitEx(&args), 0);
    EXPECT_EQ(dsv.logName, nullptr);
    EXPECT_STREQ(dsv.logDir, "/l/");
}

// Escaped bytes become a percent sign and two lowercase hex digits: in "C:\x y" the colon,
// backslash and space turn into %3a, %5c and %20. A dot is escaped only at the start, and the
// percent sign itself becomes %25, so an escape cannot be confused with literal text.
TEST(StrEscape, EscapesEverythingButSafeBytes) {
    struct Case {
        const char *in;
        const char *out;
    } cases[] = {
        {"a.b-c_d", "a.b-c_d"}, {".x", "%2ex"},        {"C:\\x y", "C%3a%5cx%20y"}, {"\xe9", "%e9"},
        {"", ""},               {"@#$^", "@#$^"},      {"a/b", "a%2fb"},            {"x.", "x."},
        {"%", "%25"},           {"A~Z", "A%7eZ"},
    };
    for (const Case &c : cases) {
        char *out = UtilStrEscape(c.in);
        ASSERT_NE(out, nullptr);
        EXPECT_STREQ(out, c.out) << c.in;
        // The result is allocated for the caller, who releases it with free.
        free(out);
    }
    // Null comes back for null input and also for a failed allocation, so a caller that passes a
    // real string can read null as out of memory.
    EXPECT_EQ(UtilStrEscape(nullptr), nullptr);
    armFault(FaultSite::Alloc);
    EXPECT_EQ(UtilStrEscape("x"), nullptr);
}

}  // namespace
}  // namespace zdiag
