// Library start-up: the state it leaves, and a start-up that fails, in fresh processes.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "core/diag_state.h"
#include "crash/binding.h"
#include "tests/support/child_process.h"
#include "tests/support/library_loader.h"
#include "tests/support/temp_dir.h"
#include "util/fault_seam.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::runInChild;

TEST(Startup, LeavesThePredefinedRowsAtLevelZeroAndOutputDisabled) {
    // Nothing in this test starts the library: loading it already did, once, and that is the state
    // looked at.
    EXPECT_EQ(gDiagDllInitDone.load(), 1);
    EXPECT_EQ(dsv.numComps, DIAG_NUM_PREDEF);
    EXPECT_EQ(dsv.enabled.load(), 0);
    EXPECT_EQ(dsv.pkgInitDone.load(), 0);
    EXPECT_EQ(dsv.logDirSize, kDirBufferSize);
    EXPECT_EQ(dsv.crashDirSize, kDirBufferSize);
    EXPECT_NE(dsv.logDir, nullptr);
    EXPECT_NE(dsv.crashDir, nullptr);
    EXPECT_STREQ(gDiagInfo[0].name, "Invalid");
    EXPECT_STREQ(gDiagInfo[DIAG_COMP_DIAG].name, "Diag");
    // Goes through the whole table, beyond numComps, so that rows not yet registered are known to
    // start empty too.
    for (int id = 0; id < DIAG_MAX_COMPS; id++) {
        const DiagCompInfo &row = gDiagInfo[id];
        EXPECT_EQ(row.logLevel, 0) << id;
        EXPECT_EQ(row.callbacks, nullptr);
        EXPECT_EQ(row.logSubDir, nullptr);
        EXPECT_EQ(row.logFp, nullptr);
        // Predefined names are not owned by their rows, so shut-down must not free them. Only
        // names with nameOwned set are released.
        EXPECT_EQ(row.nameOwned, 0);
        EXPECT_EQ(row.name != nullptr, id < DIAG_NUM_PREDEF) << id;
    }
}

TEST(Startup, PredefinedNamesAreShortDistinctIdentifiers) {
    // Rows 0 and 1 have their fixed names checked in the test above. They still take part in the
    // inner loop, so no later name may equal "Invalid" or "Diag", whatever the case of its
    // letters.
    for (int id = 2; id < DIAG_NUM_PREDEF; id++) {
        const char *name = gDiagInfo[id].name;
        size_t n = strlen(name);
        EXPECT_GE(n, 3u) << name;
        EXPECT_LE(n, 10u) << name;
        // The cast matters because isalnum is undefined for negative values, which a plain char
        // may hold.
        for (size_t i = 0; i < n; i++) EXPECT_TRUE(isalnum(static_cast<unsigned char>(name[i]))) << name;
        for (int other = 0; other < id; other++)
            EXPECT_NE(strcasecmp(name, gDiagInfo[other].name), 0) << name << " " << gDiagInfo[other].name;
    }
}

TEST(Startup, BindsTheProviderAndAllocatesTheCrashLayer) {
    EXPECT_EQ(g_ZrvnStackInitializer, 1);
    EXPECT_NE(hImagehlpDll, nullptr);
    EXPECT_NE(pSGLFA, nullptr);
    EXPECT_NE(pSW, nullptr);
    for (const void *buffer : {static_cast<const void *>(pDiagMutex), static_cast<const void *>(pSym),
                               static_cast<const void *>(scratch1), static_cast<const void *>(scratch2),
                               static_cast<const void *>(safeHeap), static_cast<const void *>(hMods),
                               static_cast<const void *>(symSearchPath)})
        EXPECT_NE(buffer, nullptr);
    // safeHeapPtr is a position inside safeHeap, not a buffer of its own, and starts at the
    // beginning.
    EXPECT_EQ(safeHeapPtr, safeHeap);
    EXPECT_STREQ(symSearchPath, "");
    EXPECT_EQ(pDiagMutex->tag, ZMUTEX_TAG);
}

TEST(Startup, ReadsTheEchoSettingOnce) {
    struct Case {
        const char *value;
        int expected;
    } cases[] = {{"1", 1}, {"7", 7}, {"yes", 0}, {"", 0}};
    for (const Case &c : cases) {
        ChildResult r = runInChild([] {
            // -1 is a value no case expects, so a start-up that failed to read the variable would
            // show up in the exit status.
            dsv.printToStdout = -1;
            // With both counts at 0, the ZDiagDllInit below does a full start-up. With a count
            // left above 0 it would only add to it and never read the variable.
            gDiagDllInitDone.store(0);
            g_ZrvnStackInitializer = 0;
            ZDiagDllShutdown();
            // The setting itself becomes the exit status: "7" exits with 7, while "yes" is not a
            // number and exits with 0. 100 stands apart from these for a start-up that failed.
            return ZDiagDllInit() == 0 ? dsv.printToStdout : 100;
        }, {{"ZORVAN_DIAG_PRINT", c.value}});
        EXPECT_TRUE(r.exitedWith(c.expected)) << c.value << ": " << describe(r);
    }
}

/* Loads a staged copy of the library in a child and reports what ZDiagLock says. */
ChildResult loadStaged(const char *provider, bool debug, std::string *stagedIn = nullptr) {
    // The directory must last until the child has loaded the library from it, so it lives to the
    // end of this function. The caller gets only its path as text, for comparing messages.
    test::TempDir dir;
    std::string lib = test::stageLibrary(dir.path(), provider);
    if (stagedIn) *stagedIn = dir.path();
    test::EnvList env;
    if (debug) env.push_back({"ZORVAN_DIAG_DEBUG", "1"});
    // Exit statuses: 0 when the library works, 2 when it is consistently inert, 90 when it did not
    // load, 91 when it is neither working nor inert, and 92 when the lock works but initialisation
    // or registration fails.
    return runInChild([&lib, &env] {
        std::string error;
        void *h = test::loadLibraryWithEnv(env, &error, lib.c_str());
        if (h == nullptr) return 90;
        // Functions are looked up through the handle, so the calls reach the staged copy and not
        // the library this test program is already running with.
        auto lock = reinterpret_cast<int (*)()>(test::librarySymbol(h, "ZDiagLock"));
        auto unlock = reinterpret_cast<int (*)()>(test::librarySymbol(h, "ZDiagUnlock"));
        auto pkgInit = reinterpret_cast<int (*)(const char *)>(test::librarySymbol(h, "ZDiagPkgInit"));
        auto reg = reinterpret_cast<int (*)(const char *)>(test::librarySymbol(h, "ZDiagRegisterComponent"));
        auto get = reinterpret_cast<int (*)(int)>(test::librarySymbol(h, "ZDiagGetLogLevel"));
        auto set = reinterpret_cast<int (*)(int, int)>(test::librarySymbol(h, "ZDiagSetLogLevel"));
        int locked = lock();
        int unlocked = unlock();
        if (locked == 0 && unlocked == 0) return pkgInit("staged") == 0 && reg("x") > 0 ? 0 : 92;
        // Inert means that each entry point gives its own refusal: the locks fail, initialisation
        // says the library is not started, registration yields no component, reading a level gives
        // 0, and setting one is refused. One differing answer makes the result 91.
        bool inert = locked == DIAG_E_FAIL && unlocked == DIAG_E_FAIL && pkgInit("staged") == DIAG_E_NODLL &&
                     reg("x") == DIAG_NO_COMP && get(1) == 0 && set(1, 2) == DIAG_E_NOINIT;
        return inert ? 2 : 91;
    });
}

// Standard error names the provider's file and where it was looked for.
TEST(Startup, WithoutTheProviderTheLibraryLoadsInert) {
    std::string dir;
    ChildResult r = loadStaged(nullptr, true, &dir);
    ASSERT_TRUE(r.exitedWith(2)) << describe(r);
    // The two streams are checked apart: the start-up failure goes to standard output, the details
    // about the provider to standard error.
    EXPECT_EQ(r.out, "DiagDllInit Failed (error=-2, diag=diagWinPkgInit@diag:224)\n");
    EXPECT_EQ(r.err, "LoadLibrary( \"imagehlp.dll\" ): gle = 126\n"
                     "zdiag: no debug-help provider: libzdiag_imagehlp.so is in none of: " +
                         dir + " (beside " + dir + "/libzdiag.so); without it the library is inert\n");
    // Without the debug variable the library is just as inert, but the failure line on standard
    // output is gone.
    ChildResult quiet = loadStaged(nullptr, false);
    ASSERT_TRUE(quiet.exitedWith(2)) << describe(quiet);
    EXPECT_EQ(quiet.out, "");
}

TEST(Startup, AProviderWithoutLineLookUpsIsEnough) {
    // Debug output is on, so a failed start-up would print its line; its absence below therefore
    // means something.
    ChildResult r = loadStaged(ZDIAG_PROVIDER_WITHOUT_LINES, true);
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.out.find("DiagDllInit Failed"), std::string::npos) << r.out;
}

TEST(Startup, AProviderWithoutARequiredFunctionLeavesTheLibraryInert) {
    ChildResult r = loadStaged(ZDIAG_PROVIDER_WITHOUT_WALK, true);
    ASSERT_TRUE(r.exitedWith(2)) << describe(r);
    EXPECT_EQ(r.out, "DiagDllInit Failed (error=-2, diag=diagWinPkgInit@diag:224)\n");
    // The provider file itself loads here, so there is no load error to tell. Only the line on
    // standard output shows that the binding failed.
    EXPECT_EQ(r.err, "");
}

TEST(Startup, WithTheProviderBesideItACopyStartsUp) {
    // The counterpart to the tests above: the same staging with the full provider works, so their
    // inert results come from the provider and not from the copying.
    ChildResult r = loadStaged(test::providerPath(), true);
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

/* Shuts the running library down and starts it again in this child, with
** one step armed to fail. */
int restartWithFault(FaultSite site) {
    // Shut-down comes first, while the counts and the lock are still valid, so that it releases
    // what the running library holds. Only then is the state set back to that of a library never
    // started.
    ZDiagDllShutdown();
    gDiagDllInitDone.store(0);
    g_ZrvnStackInitializer = 0;
    // Clears the whole lock, as static storage would be at load. The cast to void pointer tells
    // the compiler that overwriting the object's bytes is intended.
    memset(static_cast<void *>(&diagMutex), 0, sizeof diagMutex);
    // Armed last, so that the fault strikes a step of the start-up and not of the shut-down above.
    armFault(site);
    int rc = ZDiagDllInit();
    printf("rc=%d done=%d\n", rc, gDiagDllInitDone.load());
    // The status is 0 whatever start-up returned; callers judge by the printed rc and done, so a
    // crash is still told apart from a refusal.
    return 0;
}

TEST(Startup, ALockThatCannotBeCreatedFailsStartUp) {
    ChildResult r = runInChild([] { return restartWithFault(FaultSite::MutexCreate); },
                               {{"ZORVAN_DIAG_DEBUG", "1"}});
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    // done=0 shows that a failed start-up is not counted, and the diagnosis names the lock's
    // initialisation as the step that failed.
    EXPECT_EQ(r.out, "DiagDllInit Failed (error=-2, diag=ZMutexInit@diag:207)\nrc=-2 done=0\n");
}

TEST(Startup, DirectoryBuffersThatCannotBeAllocatedFailSilently) {
    ChildResult r = runInChild([] { return restartWithFault(FaultSite::Alloc); },
                               {{"ZORVAN_DIAG_DEBUG", "1"}});
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    // Debug output is on here too, yet only the helper's own line appears: this failure is
    // reported through the return code alone.
    EXPECT_EQ(r.out, "rc=-22 done=0\n");
}

TEST(Startup, ASecondStartUpOnlyCounts) {
    char *logDir = dsv.logDir;
    EXPECT_EQ(ZDiagDllInit(), 0);
    EXPECT_EQ(gDiagDllInitDone.load(), 2);
    // The same pointer shows that the directory buffer was not allocated anew, which would have
    // lost the first one. The provider's binding is not counted again either.
    EXPECT_EQ(dsv.logDir, logDir);
    EXPECT_EQ(g_ZrvnStackInitializer, 1);
}

}  // namespace
}  // namespace zdiag
