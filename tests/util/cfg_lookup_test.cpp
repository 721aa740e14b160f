// The configuration file lookup, case by case over small files.
#include "util/cfg_lookup.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/fault_seam.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

using test::describe;
using test::runInChild;

struct LookupCase {
    const char *name;
    const char *file;
    const char *section;
    const char *key;
    int alias;
    const char *expected;  // null: no value
};

const LookupCase kCases[] = {
    {"PlainValue", "[mapping]\ndata=/srv\n", "mapping", "data", 0, "/srv"},
    {"KeyBeforeAnyHeadIsNeverFound", "data=/early\n[mapping]\n", "mapping", "data", 0, nullptr},
    {"HeadIgnoresCaseAndTrailingText", "[MAPPING] comment\ndata=/x\n", "mapping", "data", 0, "/x"},
    {"HeadAfterBlanks", "  \t[mapping]\ndata=/x\n", "mapping", "data", 0, "/x"},
    {"LongerSectionNameIsAnotherSection", "[mappings]\ndata=/x\n", "mapping", "data", 0, nullptr},
    {"CommentKeepsTheSectionOpen", "[mapping]\n# note\ndata=/x\n", "mapping", "data", 0, "/x"},
    {"OtherHeadClosesTheSection", "[mapping]\n[other]\ndata=/x\n", "mapping", "data", 0, nullptr},
    {"SecondHeadReopens", "[mapping]\n[other]\ndata=/o\n[Mapping]\ndata=/m\n", "mapping", "data", 0, "/m"},
    {"KeyIsAPrefix", "[mapping]\ndatabase=/x\n", "mapping", "data", 0, "/x"},
    {"KeyIgnoresCase", "[mapping]\nDATA=/x\n", "mapping", "data", 0, "/x"},
    {"ValueIsNotTrimmed", "[mapping]\ndata = x  \n", "mapping", "data", 0, " x  "},
    {"KeyLineAfterBlanks", "[mapping]\n\t data=/x\n", "mapping", "data", 0, "/x"},
    {"FirstMatchWithoutEqualsEndsTheSearch", "[mapping]\ndata\ndata=/x\n", "mapping", "data", 0, nullptr},
    {"HashInsideTheValueStays", "[mapping]\ndata=/x#y\n", "mapping", "data", 0, "/x#y"},
    {"LastLineWithoutLineFeed", "[mapping]\ndata=/last", "mapping", "data", 0, "/last"},
    {"ValueTakesTheFirstEquals", "[mapping]\ndata=a=b\n", "mapping", "data", 0, "a=b"},
    {"CarriageReturnIsDropped", "[mapping]\r\ndata=/x\r\n", "mapping", "data", 0, "/x"},
    {"BlankLinesChangeNothing", "[mapping]\n\n   \ndata=/x\n", "mapping", "data", 0, "/x"},
    {"MissingKey", "[mapping]\nother=/x\n", "mapping", "data", 0, nullptr},
    {"EmptyFile", "", "mapping", "data", 0, nullptr},
    {"AliasSelectsAMapping", "[mapping]\nalias3=data\nmapping3=D:/x\n", "mapping", "data", 1, "D:/x"},
    {"AliasMappingBeforeTheAliasIsPassedOver", "[mapping]\nmapping3=/x\nalias3=data\n", "mapping", "data", 1,
     nullptr},
    {"AliasModeNeverReturnsTheKeyItself", "[mapping]\ndata=/x\n", "mapping", "data", 1, nullptr},
    {"AliasWithoutNumberIsMappingZero", "[mapping]\nalias=data\nmapping0=/zero\n", "mapping", "data", 1, "/zero"},
    {"AliasNumberAfterBlanks", "[mapping]\nalias 7=data\nmapping7=/seven\n", "mapping", "data", 1, "/seven"},
    {"AliasPatternIsASubstring", "[mapping]\nalias2=database\nmapping2=/two\n", "mapping", "data", 1, "/two"},
    {"AliasBlankBreaksThePattern", "[mapping]\nalias2= data\nmapping2=/two\n", "mapping", "data", 1, nullptr},
    {"AliasPatternIsCaseSensitive", "[mapping]\nalias2=DATA\nmapping2=/two\n", "mapping", "data", 1, nullptr},
    {"LaterAliasReplacesTheKey", "[mapping]\nalias1=data\nalias2=data\nmapping1=/one\nmapping2=/two\n", "mapping",
     "data", 1, "/two"},
    {"AliasLineIsNeverAKeyLine", "[mapping]\nalias1=data\n", "mapping", "alias", 0, "data"},
    {"AliasOnlyCountsInTheSection", "alias1=data\n[mapping]\nmapping1=/one\n", "mapping", "data", 1, nullptr},
    {"MappingWordIsFixed", "[paths]\nalias4=data\nmapping4=/four\n", "paths", "data", 1, "/four"},
};

class CfgLookupTest : public ::testing::TestWithParam<LookupCase> {};

void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.name; }

TEST_P(CfgLookupTest, FindsTheExpectedValue) {
    const LookupCase &c = GetParam();
    zdiag::test::TempDir dir;
    std::string path = dir.file("zorvan.cfg");
    zdiag::test::writeFile(path, c.file);
    setenv("ZORVAN_CFG", path.c_str(), 1);
    char *value = UtilGetCfgValue(c.section, c.key, c.alias);
    if (c.expected == nullptr) {
        EXPECT_EQ(value, nullptr) << value;
    } else {
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, c.expected);
    }
    free(value);
}

INSTANTIATE_TEST_SUITE_P(Cases, CfgLookupTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LookupCase> &i) { return i.param.name; });

TEST(CfgLookup, NullArgumentsGiveNullSilently) {
    zdiag::test::ChildResult r = runInChild([] {
        return UtilGetCfgValue(nullptr, "k", 0) == nullptr && UtilGetCfgValue("s", nullptr, 0) == nullptr ? 0 : 1;
    }, {{"ZORVAN_DIAG_DEBUG", "1"}});
    EXPECT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.out, "");
}

TEST(CfgLookup, TellsAboutAMissingVariableOrFileOnlyWhenDebugging) {
    struct Case {
        zdiag::test::EnvList env;
        const char *out;
    } cases[] = {
        {{{"ZORVAN_DIAG_DEBUG", "1"}}, "Warning: ZORVAN_CFG undefined\n"},
        {{}, ""},
        {{{"ZORVAN_DIAG_DEBUG", ""}, {"ZORVAN_CFG", "/nonexistent/z.cfg"}},
         "Error: Unable to open file /nonexistent/z.cfg\n"},
        {{{"ZORVAN_CFG", "/nonexistent/z.cfg"}}, ""},
    };
    for (const Case &c : cases) {
        zdiag::test::ChildResult r = runInChild([] {
            if (!getenv("ZORVAN_CFG")) unsetenv("ZORVAN_CFG");
            return UtilGetCfgValue("mapping", "data", 1) == nullptr ? 0 : 1;
        }, c.env);
        EXPECT_TRUE(r.exitedWith(0)) << describe(r);
        EXPECT_EQ(r.out, c.out);
    }
}

TEST(CfgLookup, TheDebugLineShowsTheRequestedKey) {
    zdiag::test::TempDir dir;
    std::string path = dir.file("z.cfg");
    zdiag::test::writeFile(path, "[mapping]\nalias3=data\nmapping3=D:/x\n");
    zdiag::test::ChildResult r = runInChild([] {
        char *v = UtilGetCfgValue("mapping", "data", 1);
        free(v);
        return v ? 0 : 1;
    }, {{"ZORVAN_CFG", path}, {"ZORVAN_DIAG_DEBUG", "1"}});
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.out, "zorvan.cfg:data=D:/x\n");
}

TEST(CfgLookup, ALongLineIsReadInPieces) {
    zdiag::test::TempDir dir;
    std::string path = dir.file("z.cfg");
    // The second piece of the long line is read as a line of its own.
    std::string first(2047 - 5, 'x');
    zdiag::test::writeFile(path, "[mapping]\nnote=" + first + "data=/tail\n");
    setenv("ZORVAN_CFG", path.c_str(), 1);
    char *v = UtilGetCfgValue("mapping", "data", 0);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "/tail");
    free(v);
    char *note = UtilGetCfgValue("mapping", "note", 0);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(std::string(note), first);
    free(note);
}

TEST(CfgLookup, KeysLongerThanTheBufferStillWork) {
    zdiag::test::TempDir dir;
    std::string path = dir.file("z.cfg");
    std::string key(100, 'k');
    zdiag::test::writeFile(path, "[s]\n" + key + "=long\n");
    setenv("ZORVAN_CFG", path.c_str(), 1);
    char *v = UtilGetCfgValue("s", key.c_str(), 0);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "long");
    free(v);
}

TEST(CfgLookup, AFailedAllocationGivesNull) {
    zdiag::test::TempDir dir;
    std::string path = dir.file("z.cfg");
    zdiag::test::writeFile(path, "[mapping]\ndata=/x\n");
    setenv("ZORVAN_CFG", path.c_str(), 1);
    for (int nth = 1; nth <= 4; nth++) {
        zdiag::armFault(zdiag::FaultSite::Alloc, nth);
        EXPECT_EQ(UtilGetCfgValue("mapping", "data", 0), nullptr) << nth;
        zdiag::disarmFaults();
    }
}

}  // namespace
}  // namespace zdiag
