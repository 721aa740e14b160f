// The component registry and single-component levels.
#include <gtest/gtest.h>
#include <stdio.h>

#include <string>
#include <thread>
#include <vector>

#include "core/diag_state.h"
#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "util/fault_seam.h"

namespace zdiag {
namespace {

using test::describe;
using test::runInChild;

// Exercises the component table: registering names, looking them up again, and reading and setting
// one component's level. Each test starts from a newly initialised library and counts rows from
// DIAG_NUM_PREDEF, so it relies on the table holding just the predefined components at that point.
// The table (dsv.numComps and gDiagInfo) is shared by the whole process. Tests that compare
// printed text run the calls in a child, which starts with the parent's table and whose output can
// be captured.
class Components : public ::testing::Test {
protected:
    void SetUp() override {
        test::clearLibraryEnvironment();
        ASSERT_EQ(ZDiagPkgInit("components"), 0);
    }
};

TEST_F(Components, RegisteringGivesOneIdPerNameWhateverItsCase) {
    EXPECT_EQ(ZDiagRegisterComponent("diag"), DIAG_COMP_DIAG);
    int id = ZDiagRegisterComponent("Plugin");
    EXPECT_EQ(id, DIAG_NUM_PREDEF);
    EXPECT_EQ(dsv.numComps, DIAG_NUM_PREDEF + 1);
    EXPECT_EQ(ZDiagGetLogLevel(id), 1);
    EXPECT_EQ(gDiagInfo[id].nameOwned, 1);
    // Moves the level off its initial 1, so that a repeated registration that reset the row would
    // be noticed.
    ASSERT_EQ(ZDiagSetLogLevel(id, 3), 0);
    EXPECT_EQ(ZDiagRegisterComponent("PLUGIN"), id);
    EXPECT_EQ(ZDiagRegisterComponent("Plugin"), id);
    EXPECT_STREQ(gDiagInfo[id].name, "Plugin");
    EXPECT_EQ(ZDiagGetLogLevel(id), 3);
    EXPECT_EQ(dsv.numComps, DIAG_NUM_PREDEF + 1);
}

TEST_F(Components, InvalidIsRefusedAndFillsNothing) {
    EXPECT_EQ(ZDiagRegisterComponent("Invalid"), DIAG_NO_COMP);
    EXPECT_EQ(ZDiagRegisterComponent("INVALID"), DIAG_NO_COMP);
    EXPECT_EQ(dsv.numComps, DIAG_NUM_PREDEF);
}

// The null check comes before the start check: with the start flag cleared, null still gives
// DIAG_E_BADARG, while a proper name gives DIAG_NO_COMP.
TEST_F(Components, ANullNameIsABadArgumentEvenBeforeStartUp) {
    EXPECT_EQ(ZDiagRegisterComponent(nullptr), DIAG_E_BADARG);
    gDiagDllInitDone.store(0);
    EXPECT_EQ(ZDiagRegisterComponent(nullptr), DIAG_E_BADARG);
    EXPECT_EQ(ZDiagRegisterComponent("x"), DIAG_NO_COMP);
}

TEST_F(Components, AFailedNameCopyAddsNoRow) {
    armFault(FaultSite::Alloc);
    EXPECT_EQ(ZDiagRegisterComponent("Plugin"), DIAG_NO_COMP);
    EXPECT_EQ(dsv.numComps, DIAG_NUM_PREDEF);
    // The retry gets the very id that the failed attempt would have had, so no gap is left in the
    // table.
    EXPECT_EQ(ZDiagRegisterComponent("Plugin"), DIAG_NUM_PREDEF);
}

TEST_F(Components, TheTableHoldsTenTwentyFourRegisteredNames) {
    char name[32];
    for (int i = 0; i < DIAG_MAX_COMPS - DIAG_NUM_PREDEF; i++) {
        snprintf(name, sizeof name, "c%d", i);
        ASSERT_EQ(ZDiagRegisterComponent(name), DIAG_NUM_PREDEF + i);
    }
    EXPECT_EQ(dsv.numComps, DIAG_MAX_COMPS);
    test::ChildResult r = runInChild([] {
        setenv("ZORVAN_DIAG_DEBUG", "1", 1);
        int full = ZDiagRegisterComponent("one more");
        // A full table still finds known names: "c5" was the sixth one added, hence id
        // DIAG_NUM_PREDEF + 5. The limit message is therefore expected once, for the new name.
        int known = ZDiagRegisterComponent("c5");
        return full == DIAG_NO_COMP && known == DIAG_NUM_PREDEF + 5 ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.out, "Exceeded diag maximum components limit (1063)\n");
}

TEST_F(Components, GetLogLevelOfABadIdIsZero) {
    for (int id : {0, -1, static_cast<int>(dsv.numComps), DIAG_MAX_COMPS + 5}) EXPECT_EQ(ZDiagGetLogLevel(id), 0);
    EXPECT_EQ(ZDiagGetLogLevel(DIAG_COMP_DIAG), 2);
}

// Each case has one bad value: levels 4 and -1 lie just outside 0 to 3, and DIAG_NUM_PREDEF is the
// first id without a row. The level read at the end shows that the refused calls on component 1
// left it at 2.
TEST_F(Components, SetLogLevelRefusesBadIdsAndLevels) {
    struct Case {
        int id, level;
    } cases[] = {{1, 4}, {1, -1}, {0, 2}, {-3, 1}, {DIAG_NUM_PREDEF, 1}};
    for (const Case &c : cases) EXPECT_EQ(ZDiagSetLogLevel(c.id, c.level), DIAG_E_BADARG) << c.id << " " << c.level;
    EXPECT_EQ(ZDiagGetLogLevel(1), 2);
}

TEST_F(Components, OnlyLevelsAboveOneAreAnnounced) {
    test::ChildResult r = runInChild([] {
        setenv("ZORVAN_DIAG_DEBUG", "1", 1);
        ZDiagSetLogLevel(2, 3);
        ZDiagSetLogLevel(2, 1);
        ZDiagSetLogLevel(3, 0);
        ZDiagSetLogLevel(3, 2);
        return 0;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    // Of the four calls, the ones setting 3 and 2 print a line, with the letters D and T; those
    // setting 1 and 0 print nothing.
    EXPECT_EQ(r.out, std::string("Setting logLevel for ") + gDiagInfo[2].name + " to D\nSetting logLevel for " +
                         gDiagInfo[3].name + " to T\n");
}

// Eight threads register the same 50 names, odd ones as "Shared0" and even ones as "SHARED0", so
// the 400 calls must add 50 rows. Each thread fills its own inner vector, so the results need no
// lock. The final levels depend on which thread came last and are not checked.
TEST_F(Components, ThreadsRegisteringTheSameNamesGetTheSameIds) {
    constexpr int kThreads = 8, kNames = 50;
    std::vector<std::vector<int>> ids(kThreads, std::vector<int>(kNames));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&ids, t] {
            char name[32];
            for (int n = 0; n < kNames; n++) {
                snprintf(name, sizeof name, t % 2 ? "Shared%d" : "SHARED%d", n);
                ids[t][n] = ZDiagRegisterComponent(name);
                ZDiagSetLogLevel(ids[t][n], t % 4);
                (void)ZDiagGetLogLevel(ids[t][n]);
            }
        });
    for (auto &th : threads) th.join();
    for (int t = 1; t < kThreads; t++) EXPECT_EQ(ids[t], ids[0]);
    EXPECT_EQ(dsv.numComps, DIAG_NUM_PREDEF + kNames);
}

}  // namespace
}  // namespace zdiag
