// Level strings: "all", entries, names and level texts, and where the string comes from.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <utility>
#include <vector>

#include "core/diag_state.h"
#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"

namespace zdiag {
namespace {

using test::describe;
using test::runInChild;

// Looks the component up by registering it: a known name gives its existing id in any case of
// letters, and an unknown one adds a row at level 1. Rows must therefore be counted before this is
// called, unless the name is known to be there.
int levelOf(const char *name) {
    int id = ZDiagRegisterComponent(name);
    return id > 0 ? ZDiagGetLogLevel(id) : -1;
}

struct LevelCase {
    const char *name;
    std::string levels;
    std::vector<std::pair<std::string, int>> expected;  // component, level
    int addedRows;                                      // rows the string registers
};

// GoogleTest finds this by its name and prints the case's name in failures instead of the struct's
// raw bytes.
void PrintTo(const LevelCase &c, std::ostream *os) { *os << c.name; }

// Levels that a string does not touch are expected at their reset values, 2 for Diag and 1 for the
// others. An unknown level word adds no row, but a number out of range does: "foo:7" registers foo
// and leaves it at 1. In "foo :3" the row is "foo " with its blank, so the plain "foo" is new and
// stands at 1. The longest level text is 31 characters, 30 blanks and the 3.
const LevelCase kCases[] = {
    {"AllSetsEveryComponentToTwo", "ALL", {{"Diag", 2}, {"Core", 2}, {"Monitor", 2}}, 0},
    {"AllWithALevelIsAName", "all:3", {{"all", 3}, {"Diag", 2}, {"Core", 1}}, 1},
    {"BlankAfterACommaIsSkipped", "foo:3, bar", {{"foo", 3}, {"bar", 2}}, 2},
    {"MissingLevelIsTwo", "foo,bar:3", {{"foo", 2}, {"bar", 3}}, 2},
    {"TrailingCommaEndsTheString", "foo,", {{"foo", 2}}, 1},
    {"BlankBeforeTheColonBelongsToTheName", "foo :3", {{"foo ", 3}, {"foo", 1}}, 1},
    {"LevelNamesInAnyCase", "core:debug,monitor:TRACE,diag:Off,foo:ErRoR",
     {{"Core", 3}, {"Monitor", 2}, {"Diag", 0}, {"foo", 1}}, 1},
    {"BlanksAroundANameOrNumber", "foo: debug ,bar:\toff,baz:+3 ", {{"foo", 3}, {"bar", 0}, {"baz", 3}}, 3},
    {"UnknownWordLeavesTheComponentAlone", "diag:verbose,core:3x,foo:x,bar:T,baz: ,core:debugging",
     {{"Diag", 2}, {"Core", 1}}, 0},
    {"UnknownWordSkipsOnlyItsEntry", "foo:loud,bar:debug", {{"bar", 3}}, 1},
    {"NumberOutOfRangeIsPassedOver", "foo:-1,bar:99999999999999999999", {{"foo", 1}, {"bar", 1}}, 2},
    {"EmptyLevelTextIsTwo", "foo:", {{"foo", 2}}, 1},
    {"OutOfRangeLevelIsPassedOver", "foo:7", {{"foo", 1}}, 1},
    {"LevelAfterBlanks", "foo: 3", {{"foo", 3}}, 1},
    {"ExistingComponentsCaseInsensitive", "core:3,DIAG:0", {{"Core", 3}, {"Diag", 0}}, 0},
    {"LongestNameIsAccepted", std::string(255, 'n') + ":3", {{std::string(255, 'n'), 3}}, 1},
    {"TooLongNameIsSkipped", std::string(256, 'n') + ":3,foo:3", {{"foo", 3}}, 1},
    {"LongestLevelTextIsAccepted", "foo:" + std::string(30, ' ') + "3", {{"foo", 3}}, 1},
    {"TooLongLevelTextIsSkipped", "foo:" + std::string(31, ' ') + "3,bar", {{"bar", 2}}, 1},
    {"EmptyEntriesArePassedOver", ",, ,:3,foo", {{"foo", 2}}, 1},
    {"InvalidIsNeitherRegisteredNorSet", "Invalid:3", {{"Diag", 2}}, 0},
    {"EmptyStringOnlyResets", "", {{"Diag", 2}, {"Core", 1}}, 0},
    {"TabsAreSkippedToo", "\tfoo:3", {{"foo", 3}}, 1},
};

class LevelStringTest : public ::testing::TestWithParam<LevelCase> {};

TEST_P(LevelStringTest, SetsTheExpectedLevels) {
    const LevelCase &c = GetParam();
    // Must come before the initialisation, which applies a level string found in the environment.
    test::clearLibraryEnvironment();
    ASSERT_EQ(ZDiagPkgInit("levels"), 0);
    ZDiagSetLogLevel(DIAG_NUM_PREDEF - 1, 3);  // the reset brings it back to 1
    ASSERT_EQ(ZDiagSetLogLevelEx(c.levels.c_str()), 0);
    // Taken before the loop below, because levelOf() may add rows itself, as it does for "foo" in
    // the "foo :3" case.
    int rows = dsv.numComps - DIAG_NUM_PREDEF;
    EXPECT_EQ(rows, c.addedRows);
    for (const auto &[name, level] : c.expected) EXPECT_EQ(levelOf(name.c_str()), level) << name;
    // No case names this component, so only the bare "ALL" moves it from the reset value; "all:3"
    // leaves it at 1.
    EXPECT_EQ(ZDiagGetLogLevel(DIAG_NUM_PREDEF - 1), c.levels == "ALL" ? 2 : 1);
}

// The names become part of the test names, so each must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Cases, LevelStringTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LevelCase> &i) { return i.param.name; });

TEST(LevelString, NewComponentsStandAtOneUntilTheStringSaysOtherwise) {
    test::clearLibraryEnvironment();
    ASSERT_EQ(ZDiagPkgInit("levels"), 0);
    int id = ZDiagRegisterComponent("late");
    EXPECT_EQ(ZDiagGetLogLevel(id), 1);
    ZDiagSetLogLevel(id, 3);
    // With no string passed and none in the environment, only the reset happens: "late" falls from
    // 3 to 1.
    ASSERT_EQ(ZDiagSetLogLevelEx(nullptr), 0);
    EXPECT_EQ(ZDiagGetLogLevel(id), 1);
    EXPECT_EQ(ZDiagGetLogLevel(DIAG_COMP_DIAG), 2);
}

TEST(LevelString, TheEnvironmentGivesTheStringWhenNoneIsPassed) {
    // The child's exit status must equal core, and its output must begin with out. In the third
    // case ZORVAN_DIAG_COMP is set but empty and still wins, so core stays at 1 and the other
    // variable's 2 is not used.
    struct Case {
        test::EnvList env;
        int core;
        const char *out;
    } cases[] = {
        {{{"ZORVAN_DIAG_COMP", "core:3"}, {"ZORVAN_Y8_DIAG", "core:2"}}, 3, "Using ZORVAN_DIAG_COMP = core:3\n"},
        {{{"ZORVAN_Y8_DIAG", "core:2"}}, 2, "Using ZORVAN_Y8_DIAG = core:2\n"},
        {{{"ZORVAN_DIAG_COMP", ""}, {"ZORVAN_Y8_DIAG", "core:2"}}, 1, "Using ZORVAN_DIAG_COMP = \n"},
        {{}, 1, ""},
    };
    for (const Case &c : cases) {
        // A child for each case keeps its variables out of the next one and lets its output be
        // captured.
        test::ChildResult r = runInChild([&c] {
            test::clearLibraryEnvironment();
            for (const auto &[k, v] : c.env) setenv(k.c_str(), v.c_str(), 1);
            ZDiagPkgInit("levels");
            // Switched on only after the initialisation, which applies the same string, so that
            // the output starts with the message of the call below.
            setenv("ZORVAN_DIAG_DEBUG", "1", 1);
            ZDiagSetLogLevelEx(nullptr);
            return ZDiagGetLogLevel(2);
        });
        EXPECT_TRUE(r.exitedWith(c.core)) << describe(r);
        EXPECT_EQ(r.out.substr(0, strlen(c.out)), c.out);
    }
}

TEST(LevelString, AnUnknownWordIsToldUnderDebug) {
    test::ChildResult r = runInChild([] {
        test::clearLibraryEnvironment();
        ZDiagPkgInit("levels");
        setenv("ZORVAN_DIAG_DEBUG", "1", 1);
        ZDiagSetLogLevelEx("net:verbose");
        // With debug off, the second unknown word must stay silent; the comparison of the whole
        // output below would show it.
        unsetenv("ZORVAN_DIAG_DEBUG");
        ZDiagSetLogLevelEx("store:loud");
        return 0;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.out, "Unknown level \"verbose\" for net: level left unchanged\n");
}

TEST(LevelString, PackageInitialisationAppliesTheEnvironmentsString) {
    test::clearLibraryEnvironment();
    setenv("ZORVAN_DIAG_COMP", "core:debug,newcomp:0,diag:error,net:bogus", 1);
    // No level call follows, so the levels below come from the initialisation alone.
    ASSERT_EQ(ZDiagPkgInit("levels"), 0);
    EXPECT_EQ(ZDiagGetLogLevel(2), DIAG_LEVEL_DEBUG);
    EXPECT_EQ(ZDiagGetLogLevel(DIAG_COMP_DIAG), DIAG_LEVEL_ERROR);
    // Finds the row made as "newcomp". A second row would stand at 1 instead of 0 and raise the
    // count below.
    EXPECT_EQ(levelOf("NEWCOMP"), DIAG_LEVEL_OFF);
    // One row for newcomp; "net:bogus" adds none.
    EXPECT_EQ(dsv.numComps, DIAG_NUM_PREDEF + 1);
}

}  // namespace
}  // namespace zdiag
