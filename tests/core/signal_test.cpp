// The signal handler's installation and the exception handler it installs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <string>

#include "core/diag_state.h"
#include "crash/binding.h"
#include "crash/crash_handler.h"
#include "platform/cpu/context.h"
#include "platform/fault/fault_handler.h"
#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"
#include "zdiag.h"

namespace zdiag {
namespace {

using test::readFile;

// While output is disabled nothing is installed, but the request is kept
// for the initialisation that enables output.
TEST(SignalHandler, InstallsNothingWhileOutputIsDisabledOrTheDefaultIsAsked) {
    // ZDiagPkgInit(nullptr) succeeds but leaves output disabled, so the request that follows can
    // only be remembered.
    test::clearLibraryEnvironment();
    ASSERT_EQ(ZDiagPkgInit(nullptr), 0);
    EXPECT_EQ(ZDiagInitSignalHandler(), 0);
    // SetUnhandledExceptionFilter returns the previous filter and installs the one given, so each
    // check here also clears what it reads.
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), nullptr);
    ASSERT_EQ(ZDiagPkgInit("svc"), 0);
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), &ZDiagUnhandledExceptionHandler);
    // The first enabling call used up the kept request: a further ZDiagPkgInit does not put back
    // the filter that the check above removed.
    ASSERT_EQ(ZDiagPkgInit("svc"), 0);
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), nullptr);
    setenv("ZORVAN_DIAG_DEFAULT_HANDLER", "", 1);
    // An explicit request still returns 0 while the variable is present, but installs nothing. The
    // setting is looked up at each request, so the same call works again once it is unset.
    EXPECT_EQ(ZDiagInitSignalHandler(), 0);
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), nullptr);
    unsetenv("ZORVAN_DIAG_DEFAULT_HANDLER");
    EXPECT_EQ(ZDiagInitSignalHandler(), 0);
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), &ZDiagUnhandledExceptionHandler);
}

// ZORVAN_DIAG_DEFAULT_HANDLER set by the time output is enabled still wins.
TEST(SignalHandler, AKeptRequestGivesWayToTheDefaultHandlerSetting) {
    test::clearLibraryEnvironment();
    ASSERT_EQ(ZDiagPkgInit(nullptr), 0);
    EXPECT_EQ(ZDiagInitSignalHandler(), 0);
    // The variable appears after the request and before output is enabled, so a look-up made only
    // when the request was recorded would miss it.
    setenv("ZORVAN_DIAG_DEFAULT_HANDLER", "1", 1);
    ASSERT_EQ(ZDiagPkgInit("svc"), 0);
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), nullptr);
}

TEST(SignalHandler, TheExceptionHandlerRemovesTheFilterAndTellsItsDisposition) {
    test::clearLibraryEnvironment();
    test::TempDir dir;
    std::string l = dir.path() + "/l/", c = dir.path() + "/c/";
    DiagPkgInitArgs args = {"t", "t", l.c_str(), c.c_str(), 1, 1};
    ASSERT_EQ(ZDiagPkgInitEx(&args), 0);
    ZDiagInitSignalHandler();
    // Only the exception code is filled in. The zeroed context has no usable program counter or
    // stack, and the handler must still write its report.
    EXCEPTION_RECORD rec = {};
    rec.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    CONTEXT ctx = {};
    EXCEPTION_POINTERS ptrs = {&rec, &ctx};
    // 1 is the disposition that lets the process end as handled (EXCEPTION_EXECUTE_HANDLER). With
    // the default-handler variable set, the same call below returns 0, which passes the exception
    // on.
    EXPECT_EQ(ZDiagExceptionHandler(&ptrs), 1);
    EXPECT_EQ(SetUnhandledExceptionFilter(nullptr), nullptr);
    EXPECT_TRUE(test::fileExists(c + "t/dump.log"));
    setenv("ZORVAN_DIAG_DEFAULT_HANDLER", "1", 1);
    EXPECT_EQ(ZDiagExceptionHandler(&ptrs), 0);
    std::string log = readFile(l + "diag.log");
    EXPECT_NE(log.find("crashed with exception 0xc0000005"), std::string::npos) << log;
}

TEST(SignalHandler, WithoutABindingTheHandlerWritesNoDumpButAnswers) {
    test::clearLibraryEnvironment();
    test::TempDir dir;
    std::string l = dir.path() + "/l/", c = dir.path() + "/c/";
    DiagPkgInitArgs args = {"t", "t", l.c_str(), c.c_str(), 1, 1};
    ASSERT_EQ(ZDiagPkgInitEx(&args), 0);
    // -1 marks a binding that failed and is not tried again, so the handler has no provider to
    // walk the stack with and is given null exception pointers as well.
    g_ZrvnStackInitializer = -1;
    EXPECT_EQ(ZDiagExceptionHandler(nullptr), 1);
    EXPECT_FALSE(test::fileExists(c + "t/dump.log"));
}

// Volatile makes the compiler load the pointer at run time, so it cannot reason from a known null.
// The function is exempt from the sanitizers so that the store ends in a real SIGSEGV instead of a
// sanitizer report.
int *volatile gNull;
__attribute__((noinline, no_sanitize("undefined", "address"))) void storeThroughNull() { *gNull = 1; }

/* After shut-down the crash handler is gone: the platform's default action
** ends the process, without a report. */
TEST(SignalHandler, AfterShutDownAFaultTakesTheDefaultAction) {
    test::TempDir dir;
    test::ChildResult r = test::runInChild([&dir] {
        std::string logs = dir.path() + "/logs/";
        DiagPkgInitArgs args = {"svc", "svc", logs.c_str(), dir.path().c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 1;
        ZDiagInitSignalHandler();
        ZDiagDllShutdown();
        storeThroughNull();
        // Reached only if the store did not fault. Like the 1 above, it is a normal exit, which
        // killedBy(SIGSEGV) tells apart from the signal.
        return 2;
    });
    EXPECT_TRUE(r.killedBy(SIGSEGV)) << test::describe(r);
    EXPECT_FALSE(test::fileExists(dir.path() + "/svc/dump.log"));
}

}  // namespace
}  // namespace zdiag
