// Status callbacks and the status dump.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

#include "core/diag_state.h"
#include "crash/binding.h"
#include "crash/crash_handler.h"
#include "platform/cpu/cpu_context.h"
#include "platform/fault/fault_handler.h"
#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"
#include "util/fault_seam.h"

namespace zdiag {
namespace {

using test::readFile;

// Drives whole status dumps through the public calls and judges them by the text they leave on
// disk. SetUp initialises the package over a fresh temporary directory and registers one
// component; a test then registers callbacks, calls ZDiagDumpStatus and reads dump.log back
// through dump() or componentSection(). The callbacks below are the probes: they record their
// context, fault, throw, log, change their own list or dump again. The package state in dsv and
// gDiagInfo is global to the process, so what a test changes there lasts beyond its own object.
class StatusDump : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string logDir, crashDir, dumpFile;
    int comp = 0;
    DiagDumpRequest request = {0, 0, nullptr};

    void SetUp() override {
        test::clearLibraryEnvironment();
        logDir = dir.path() + "/logs/";
        crashDir = dir.path() + "/crash/";
        dumpFile = crashDir + "t/dump.log";
        DiagPkgInitArgs args = {"t", "t", logDir.c_str(), crashDir.c_str(), 1, 1};
        ASSERT_EQ(ZDiagPkgInitEx(&args), 0);
        comp = ZDiagRegisterComponent("Comp");
    }
    std::string dump() { return readFile(dumpFile); }
    // Cuts from the first component-level header to the end of the file, so after two dumps the
    // result also holds the whole second one. Without a header it is empty.
    std::string componentSection() {
        std::string d = dump();
        size_t at = d.find("\n*********** Start of component-level status dump ************\n");
        return at == std::string::npos ? "" : d.substr(at);
    }
};

// Grows with every run of record() and outlives a test, so a test that compares it has to clear it
// first.
std::string gSeen;

// Adds one entry per call as compId|compData|dumpDir|dumpMode; with component 1 and data 7 in a
// status dump it begins "1|7|" and ends "|0;".
void record(DiagCbContext *c) {
    gSeen += std::to_string(c->compId) + "|" + std::to_string(c->compData) + "|" + c->dumpDir + "|" +
             std::to_string(c->dumpMode) + ";";
    ZDiagDumpLog("written by the callback\n");
}

// The pointer itself is volatile, so the compiler has to load it at run time and cannot reason
// from its being null.
int *volatile gNull;

// The sanitizers are kept out so that the null store raises a real fault for the library's guard
// instead of a sanitizer report. The text before it has no newline, which lets the test see that
// the exception marker brings its own.
__attribute__((no_sanitize("undefined", "address"))) void faulty(DiagCbContext *) {
    ZDiagDumpLog("before the fault");
    *gNull = 1;
}

void throwing(DiagCbContext *) { throw std::runtime_error("no"); }

void logs(DiagCbContext *) { ZDiagLog(DIAG_COMP_DIAG, 3, "logged from a callback"); }

TEST_F(StatusDump, DisabledOutputDumpsNothingEvenForANullRequest) {
    // With output off the call succeeds before it looks at the request, so even null gives 0. Once
    // output is on, the same null is a bad argument, and still no file appears.
    dsv.enabled.store(0);
    EXPECT_EQ(ZDiagDumpStatus(nullptr), 0);
    EXPECT_EQ(ZDiagDumpStatus(&request), 0);
    EXPECT_FALSE(test::fileExists(dumpFile));
    dsv.enabled.store(1);
    EXPECT_EQ(ZDiagDumpStatus(nullptr), DIAG_E_BADARG);
    EXPECT_FALSE(test::fileExists(dumpFile));
}

TEST_F(StatusDump, WritesTheSectionsAndAnnouncesItself) {
    ASSERT_EQ(ZDiagDumpStatus(&request), 0);
    std::string d = dump();
    EXPECT_NE(d.find(std::string("\n*********** Start of OS-level status dump ************\n\n") + kFirstRegisterName + " = "), std::string::npos);
    EXPECT_NE(d.find("ZDiagDumpStatus"), std::string::npos) << "the calling thread's stack";
    // "Comp" is registered but has no callback, so it gets no heading and the section is just its
    // two banners.
    EXPECT_EQ(componentSection(),
              "\n*********** Start of component-level status dump ************\n"
              "\n*********** End of component-level status dump   ************\n\n");
    std::string log = readFile(logDir + "diag.log");
    EXPECT_NE(log.find(":diag@1504] Status of the process t (pid " + std::to_string(getpid()) + ") is logged in " +
                       dumpFile + "\n"),
              std::string::npos)
        << log;
    // The mode and the stream must be back at rest after a dump, since log calls consult them to
    // decide where a line goes.
    EXPECT_EQ(dsv.dumpMode, 0);
    EXPECT_EQ(dsv.dumpFp, nullptr);
}

TEST_F(StatusDump, NoAnnouncementWhileDiagIsBelowTrace) {
    ZDiagSetLogLevel(DIAG_COMP_DIAG, 1);
    // The announcement would be the only line in diag.log, so dropping it means the file is not
    // even created.
    ASSERT_EQ(ZDiagDumpStatus(&request), 0);
    EXPECT_FALSE(test::fileExists(logDir + "diag.log"));
}

TEST_F(StatusDump, CallbacksRunInOrderWithTheirContext) {
    gSeen.clear();
    // A null callback is accepted but leaves nothing in the dump: the expected text below has no
    // compData 0x1.
    ASSERT_EQ(ZDiagRegisterCallback(comp, nullptr, 1), 0);
    ASSERT_EQ(ZDiagRegisterCallback(comp, record, 2), 0);
    ASSERT_EQ(ZDiagRegisterCallback(DIAG_COMP_DIAG, record, 7), 0);
    ASSERT_EQ(ZDiagDumpStatus(&request), 0);
    // Components come in order of id, not of registration: Diag, id 1, was registered last and
    // still runs first.
    EXPECT_EQ(gSeen, "1|7|" + crashDir + "t/|0;" + std::to_string(comp) + "|2|" + crashDir + "t/|0;");
    EXPECT_EQ(componentSection(),
              "\n*********** Start of component-level status dump ************\n"
              "\nDumping the state of component Diag --->\n--- start of compData 0x7 ---\nwritten by the callback\n"
              "\n--- end of compData 0x7 ---\n"
              "\nDumping the state of component Comp --->\n--- start of compData 0x2 ---\nwritten by the callback\n"
              "\n--- end of compData 0x2 ---\n"
              "\n*********** End of component-level status dump   ************\n\n");
}

TEST_F(StatusDump, AFaultOrExceptionInACallbackEndsOnlyThatCallback) {
    ASSERT_EQ(ZDiagRegisterCallback(comp, faulty, 1), 0);
    ASSERT_EQ(ZDiagRegisterCallback(comp, throwing, 2), 0);
    ASSERT_EQ(ZDiagRegisterCallback(comp, record, 3), 0);
    ASSERT_EQ(ZDiagDumpStatus(&request), 0);
    std::string s = componentSection();
    // The line break before the marker belongs to the marker. It ends the unfinished "before the
    // fault" line here, and leaves an empty line for the throwing callback, which wrote nothing.
    EXPECT_NE(s.find("--- start of compData 0x1 ---\nbefore the fault\n!!! exception in callback !!!\n"
                     "\n--- end of compData 0x1 ---\n"),
              std::string::npos)
        << s;
    EXPECT_NE(s.find("--- start of compData 0x2 ---\n\n!!! exception in callback !!!\n"), std::string::npos) << s;
    EXPECT_NE(s.find("--- start of compData 0x3 ---\nwritten by the callback\n"), std::string::npos);
    // A result of 0 means the try took the lock, so the unlock must follow or the lock stays held
    // for later tests.
    EXPECT_EQ(ZMutexTryLock(nullptr, &diagMutex), 0);
    ZMutexUnlock(nullptr, &diagMutex);
}

TEST_F(StatusDump, LogLinesOfCallbacksFollowTheDumpMode) {
    ZDiagSetLogLevel(DIAG_COMP_DIAG, 1);
    ASSERT_EQ(ZDiagRegisterCallback(comp, logs, 1), 0);
    ASSERT_EQ(ZDiagDumpStatus(&request), 0);
    EXPECT_EQ(componentSection().find("logged from a callback"), std::string::npos) << "level 3 dropped";
    // In mode 1 the same level 3 line goes into the dump although Diag is at level 1. The section
    // now spans both dumps, but the check above found no such line in the first.
    request.dumpMode = 1;
    ASSERT_EQ(ZDiagDumpStatus(&request), 0);
    EXPECT_NE(componentSection().find("\n [D:Diag:"), std::string::npos) << componentSection();
}

TEST_F(StatusDump, TwoDumpsAppendToOneFile) {
    ASSERT_EQ(ZDiagDumpStatus(&request), 0);
    ASSERT_EQ(ZDiagDumpStatus(&request), 0);
    std::string d = dump();
    size_t first = d.find("Zorvan Diagnostics version 1.0"), second = d.rfind("Zorvan Diagnostics version 1.0");
    // One header would give the same position from both searches, and so would none, so different
    // positions prove at least two.
    EXPECT_NE(first, second);
}

TEST_F(StatusDump, ADumpDirectoryThatCannotBeMadeFails) {
    // The trailing slash is cut off so that a plain file takes the directory's name; no directory
    // can then be made below it.
    test::writeFile(crashDir.substr(0, crashDir.size() - 1), "");  // a file where the crash directory goes
    test::ChildResult r = test::runInChild([this] {
        setenv("ZORVAN_DIAG_DEBUG", "1", 1);
        // Mode 1 is asked for so that finding dsv.dumpMode at 0 afterwards says something: a
        // failed dump must not leave its mode set.
        request.dumpMode = 1;
        int rc = ZDiagDumpStatus(&request);
        return rc == DIAG_E_DUMPFILE && dsv.dumpMode == 0 ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
    EXPECT_NE(r.out.find("Failed to create dumpFile " + dumpFile + " in dumpDir " + crashDir + "t/\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error=-10005, diag=createLogFile@diag:1481\n"), std::string::npos);
}

TEST_F(StatusDump, WithoutNamesTheDumpGoesBelowTheDefaultDirectory) {
    free(dsv.crashDir);
    // dsv owns these strings, so each is freed and then set to null; a pointer left behind would
    // be used after its memory is gone.
    dsv.crashDir = nullptr;
    free(dsv.logName);
    dsv.logName = nullptr;
    ZDiagSetLogLevel(DIAG_COMP_DIAG, 1);
    ASSERT_EQ(ZDiagDumpStatus(&request), 0);
    EXPECT_TRUE(test::fileExists("/tmp/zdiag/dump.log"));
    // This path lies outside the temporary directory, so the test removes it itself, the file
    // first because rmdir takes only an empty directory.
    unlink("/tmp/zdiag/dump.log");
    rmdir("/tmp/zdiag");
}

TEST_F(StatusDump, RegistrationsReplaceAppendAndRemove) {
    EXPECT_EQ(ZDiagRegisterCallback(0, record, 1), DIAG_E_BADARG);
    EXPECT_EQ(ZDiagRegisterCallback(dsv.numComps, record, 1), DIAG_E_BADARG);
    ASSERT_EQ(ZDiagRegisterCallback(comp, record, 5), 0);
    ASSERT_EQ(ZDiagRegisterCallback(comp, record, 6), 0);
    // compData is the key within a component: a second registration with 5 swaps the callback in
    // place, so the list reads 5 (faulty), 6 rather than gaining a third node.
    ASSERT_EQ(ZDiagRegisterCallback(comp, faulty, 5), 0);
    DiagCbNode *head = gDiagInfo[comp].callbacks;
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->compData, 5u);
    EXPECT_EQ(head->callback, faulty);
    ASSERT_NE(head->next, nullptr);
    EXPECT_EQ(head->next->compData, 6u);
    EXPECT_EQ(head->next->next, nullptr);
    EXPECT_EQ(ZDiagUnRegisterCallback(comp, 9), DIAG_E_NOTFOUND);
    EXPECT_EQ(ZDiagUnRegisterCallback(0, 5), DIAG_E_BADARG);
    EXPECT_EQ(ZDiagUnRegisterCallback(comp, 5), 0);
    EXPECT_EQ(gDiagInfo[comp].callbacks->compData, 6u);
    // The armed fault makes an allocation fail inside the next registration, which must report it
    // and leave the list as it was, with 6 as its only node.
    armFault(FaultSite::Alloc);
    EXPECT_EQ(ZDiagRegisterCallback(comp, record, 8), DIAG_E_NOMEM);
    EXPECT_EQ(gDiagInfo[comp].callbacks->next, nullptr);
}

// Removes the node being run and the one after it while the dump is still walking the list.
void removesItself(DiagCbContext *c) {
    ZDiagUnRegisterCallback(c->compId, c->compData);
    ZDiagUnRegisterCallback(c->compId, c->compData + 1);
    ZDiagDumpLog("removed\n");
}

TEST_F(StatusDump, ACallbackMayChangeItsOwnList) {
    ASSERT_EQ(ZDiagRegisterCallback(comp, removesItself, 1), 0);
    ASSERT_EQ(ZDiagRegisterCallback(comp, record, 2), 0);
    ASSERT_EQ(ZDiagRegisterCallback(comp, record, 3), 0);
    ASSERT_EQ(ZDiagDumpStatus(&request), 0);
    std::string s = componentSection();
    EXPECT_NE(s.find("compData 0x1 ---\nremoved\n"), std::string::npos);
    // Callback 2 was removed before its turn and must not run, while 3 must still be reached
    // although both nodes ahead of it are gone.
    EXPECT_EQ(s.find("compData 0x2"), std::string::npos);
    EXPECT_NE(s.find("compData 0x3 ---\nwritten by the callback\n"), std::string::npos) << s;
}

int gInnerDumps;

void dumpsAgain(DiagCbContext *) {
    ZDiagDumpLog("before the inner dump\n");
    DiagDumpRequest inner = {0, 0, nullptr};
    // The inner dump runs this same callback again. The counter is raised before that call, so the
    // second run sees 1 and does not dump, which stops the recursion at one level.
    if (gInnerDumps++ == 0) ZDiagDumpStatus(&inner);
    ZDiagDumpLog("after the inner dump\n");
}

/* A callback's own dump writes whole between the outer dump's lines, and
** the outer one goes on after it with nothing lost or out of order. */
TEST_F(StatusDump, ADumpInsideACallbackKeepsBothTexts) {
    ASSERT_EQ(ZDiagRegisterCallback(comp, dumpsAgain, 7), 0);
    ASSERT_EQ(ZDiagDumpStatus(&request), 0);
    std::string d = dump();
    const std::string end = "\n*********** End of component-level status dump   ************\n";
    // Each search starts at the previous hit, so the order is checked along with the presence, and
    // a miss carries npos through to the last assertion.
    size_t before = d.find("before the inner dump\n");
    size_t innerStart = d.find("*********** Start of OS-level status dump", before);
    size_t innerEnd = d.find(end, innerStart);
    // The inner run of the callback writes this line too, but before the inner dump's end;
    // searching from innerEnd skips it and finds the outer one.
    size_t after = d.find("after the inner dump\n", innerEnd);
    size_t outerEnd = d.find(end, after);
    EXPECT_NE(before, std::string::npos) << d;
    EXPECT_NE(innerStart, std::string::npos) << d;
    EXPECT_NE(innerEnd, std::string::npos) << d;
    EXPECT_NE(after, std::string::npos) << d;
    ASSERT_NE(outerEnd, std::string::npos) << d;
    EXPECT_NE(d.find("after the inner dump\n\n--- end of compData 0x7 ---\n", after), std::string::npos) << d;
}

}  // namespace
}  // namespace zdiag
