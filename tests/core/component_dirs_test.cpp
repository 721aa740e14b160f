// Per-component log directories and the files the writer keeps in them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "core/diag_state.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"
#include "util/fault_seam.h"

namespace zdiag {
namespace {

using test::fileExists;
using test::readFile;

// Checks that a component can log into a directory of its own below the main log directory. The
// fixture starts the library on a fresh temporary directory, registers one component and turns the
// per-component switch on. The tests then store a directory name with ZDiagSetLogDir, read it back
// through ZDiagGetLogDir or gDiagInfo, or log lines and look at which diag.log received them.
class ComponentDirs : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string logDir;
    int comp = 0;

    void SetUp() override {
        test::clearLibraryEnvironment();
        logDir = dir.path() + "/logs/";
        DiagPkgInitArgs args = {"t", "t", logDir.c_str(), dir.path().c_str(), 1, 1};
        ASSERT_EQ(ZDiagPkgInitEx(&args), 0);
        comp = ZDiagRegisterComponent("Own");
        setenv("ZORVAN_DIAG_ENABLE_COMPDIR", "", 1);
    }
    // ZDiagGetLogDir hands over a heap string that the caller frees. A null result becomes the
    // text "(null)", so a failed lookup shows up as a mismatch instead of building a std::string
    // from null.
    std::string logDirOf(int id) {
        char *d = ZDiagGetLogDir(id);
        std::string s = d ? d : "(null)";
        free(d);
        return s;
    }
};

TEST_F(ComponentDirs, WithoutTheSwitchNothingIsStored) {
    unsetenv("ZORVAN_DIAG_ENABLE_COMPDIR");
    EXPECT_EQ(ZDiagSetLogDir(comp, "own"), 0);
    // Succeeds although both arguments are bad: with the switch off, they are not judged.
    EXPECT_EQ(ZDiagSetLogDir(0, nullptr), 0);
    EXPECT_EQ(gDiagInfo[comp].logSubDir, nullptr);
    gDiagDllInitDone.store(0);
    EXPECT_EQ(ZDiagSetLogDir(comp, "own"), 0);
}

TEST_F(ComponentDirs, BadArgumentsAreRefused) {
    EXPECT_EQ(ZDiagSetLogDir(0, "x"), DIAG_E_BADARG);
    // Ids are indexes below numComps, so numComps itself is the first one out of range.
    EXPECT_EQ(ZDiagSetLogDir(dsv.numComps, "x"), DIAG_E_BADARG);
    EXPECT_EQ(ZDiagSetLogDir(comp, nullptr), DIAG_E_BADARG);
    EXPECT_EQ(ZDiagGetLogDir(0), nullptr);
    EXPECT_EQ(ZDiagGetLogDir(-1), nullptr);
    EXPECT_EQ(ZDiagGetLogDir(dsv.numComps), nullptr);
}

// The separator is appended without looking at the end of the name, so "end/" is stored as
// "end//".
TEST_F(ComponentDirs, TheSuffixAlwaysGetsOneSeparator) {
    struct Case {
        const char *dir;
        std::string expected;
    } cases[] = {{"comp", "comp/"}, {"a/b", "a/b/"}, {"end/", "end//"}, {"", "/"}};
    for (const Case &c : cases) {
        ASSERT_EQ(ZDiagSetLogDir(comp, c.dir), 0);
        EXPECT_EQ(logDirOf(comp), logDir + c.expected);
    }
    EXPECT_EQ(logDirOf(DIAG_COMP_DIAG), logDir);
    // Two calls must give two separate blocks, since each caller frees its own.
    char *a = ZDiagGetLogDir(comp);
    char *b = ZDiagGetLogDir(comp);
    EXPECT_NE(a, b);
    free(a);
    free(b);
}

TEST_F(ComponentDirs, AFailedAllocationKeepsTheOldSuffix) {
    ASSERT_EQ(ZDiagSetLogDir(comp, "first"), 0);
    armFault(FaultSite::Alloc);
    EXPECT_EQ(ZDiagSetLogDir(comp, "second"), DIAG_E_NOMEM);
    EXPECT_STREQ(gDiagInfo[comp].logSubDir, "first/");
    // Armed again because the first fault was used up by the failed ZDiagSetLogDir.
    armFault(FaultSite::Alloc);
    EXPECT_EQ(ZDiagGetLogDir(comp), nullptr);
}

TEST_F(ComponentDirs, AComponentWritesItsOwnFileAndTheSharedOneExists) {
    ASSERT_EQ(ZDiagSetLogDir(comp, "own"), 0);
    ASSERT_EQ(ZDiagLog(comp, 1, "mine"), 0);
    ASSERT_EQ(ZDiagLog(DIAG_COMP_DIAG, 1, "shared"), 0);
    std::string own = readFile(logDir + "own/diag.log"), shared = readFile(logDir + "diag.log");
    EXPECT_NE(own.find("] mine\n"), std::string::npos);
    EXPECT_EQ(own.find("] shared\n"), std::string::npos);
    EXPECT_NE(shared.find("] shared\n"), std::string::npos);
    EXPECT_EQ(shared.find("] mine\n"), std::string::npos);
}

TEST_F(ComponentDirs, AComponentFileRotatesInItsOwnDirectory) {
    ASSERT_EQ(ZDiagSetLogDir(comp, "own"), 0);
    // At a limit of 0 one line is enough to rotate, so each line is looked for in diag.log.old
    // straight after its call.
    setenv("ZORVAN_DIAG_LOGSIZE", "0", 1);
    ASSERT_EQ(ZDiagLog(comp, 1, "rotated"), 0);
    EXPECT_NE(readFile(logDir + "own/diag.log.old").find("] rotated\n"), std::string::npos);
    EXPECT_FALSE(fileExists(logDir + "diag.log.old"));
    ASSERT_EQ(ZDiagLog(comp, 1, "after"), 0);
    EXPECT_NE(readFile(logDir + "own/diag.log.old").find("] after\n"), std::string::npos);
}

TEST_F(ComponentDirs, AComponentWhoseFileCannotBeOpenedFallsBackToTheSharedOne) {
    // The log directory has to exist before the blocking file can be put into it.
    ASSERT_EQ(ZDiagLog(DIAG_COMP_DIAG, 1, "make the log directory"), 0);
    test::writeFile(logDir + "blocked", "a file, not a directory");
    ASSERT_EQ(ZDiagSetLogDir(comp, "blocked"), 0);
    ASSERT_EQ(ZDiagLog(comp, 1, "fell back"), 0);
    EXPECT_NE(readFile(logDir + "diag.log").find("] fell back\n"), std::string::npos);
}

}  // namespace
}  // namespace zdiag
