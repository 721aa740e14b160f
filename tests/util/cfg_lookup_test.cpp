// The configuration file lookup, case by case over small files.
#include "util/cfg_lookup.h"

#include "zdiag.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"
#include "util/fault_seam.h"

namespace zdiag {
namespace {

using test::describe;
using test::runInChild;

// One row is a whole lookup: `file` is the complete text written to disk, and `section`, `key` and
// `alias` are the arguments passed on. The name also becomes part of the test's name, so it must
// be unique and hold only letters, digits and underscores.
struct LookupCase {
    const char *name;
    const char *file;
    const char *section;
    const char *key;
    // With 0 the key's own line is wanted. With 1 the lookup goes through two lines: "alias3=data"
    // turns a request for data into one for mapping3, and the value comes from the "mapping3="
    // line below it.
    int alias;
    const char *expected;  // null: no value
};

// The rows pin down a single pass from top to bottom. In LaterAliasReplacesTheKey the wanted key
// becomes mapping1 and then mapping2 before either mapping line is reached, so "/one" is passed
// over and "/two" returned. Keys match as prefixes, which is why "database=/x" answers for data,
// and the first match decides: a bare "data" line ends the search although "data=/x" follows.
// Sections, by contrast, must match in full.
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

// googletest finds this by argument-dependent lookup and prints the row's name in a failure;
// without it the parameter would appear as raw bytes.
void PrintTo(const LookupCase &c, std::ostream *os) { *os << c.name; }

TEST_P(CfgLookupTest, FindsTheExpectedValue) {
    const LookupCase &c = GetParam();
    zdiag::test::TempDir dir;
    std::string path = dir.file("zorvan.cfg");
    zdiag::test::writeFile(path, c.file);
    // The lookup takes its path from the environment. The last argument, 1, overwrites the path
    // left there by the row before.
    setenv("ZORVAN_CFG", path.c_str(), 1);
    char *value = UtilGetCfgValue(c.section, c.key, c.alias);
    if (c.expected == nullptr) {
        // The message is evaluated only when the comparison fails, so `value` is not null whenever
        // it is streamed.
        EXPECT_EQ(value, nullptr) << value;
    } else {
        // This must be fatal: the string comparison after it needs a value to compare.
        ASSERT_NE(value, nullptr);
        EXPECT_STREQ(value, c.expected);
    }
    // The caller owns the returned string and releases it with free, which accepts the null of the
    // rows without a value.
    free(value);
}

INSTANTIATE_TEST_SUITE_P(Cases, CfgLookupTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LookupCase> &i) { return i.param.name; });

// Each argument is tried as null with the other one valid. A child process runs the calls so that
// its output can be captured and the debug variable stays out of the test process.
TEST(CfgLookup, NullArgumentsGiveNullSilently) {
    zdiag::test::ChildResult r = runInChild([] {
        return UtilGetCfgValue(nullptr, "k", 0) == nullptr && UtilGetCfgValue("s", nullptr, 0) == nullptr ? 0 : 1;
    }, {{"ZORVAN_DIAG_DEBUG", "1"}});
    EXPECT_TRUE(r.exitedWith(0));
    EXPECT_EQ(r.out, "");
}

TEST(CfgLookup, TellsAboutAMissingVariableOrFileOnlyWhenDebugging) {
    // The lookup returns null in each row, so only the captured output tells them apart. They pair
    // an undefined variable and an unopenable path with debugging on and off.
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

// The value is found under mapping3, to which alias3 leads, yet the line printed must name data,
// the key the caller asked for.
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

// A file that is read but gives no value says why under ZORVAN_DIAG_DEBUG:
// the ways of writing it that the lookup passes over all look alike.
TEST(CfgLookup, AFileWithoutAUsableValueSaysWhyWhenDebugging) {
    // Each row stops the lookup at a different stage: no section, no alias line, no mapping line
    // after the alias, a mapping line without "=", and a plain key that is missing. "alias data
    // /x" gets the same reason as a missing alias line, because it does not contain "=data". In
    // the fourth row mapping1 is read before alias1 has made it the wanted key.
    struct Case {
        const char *file;
        int alias;
        const char *why;
    } cases[] = {
        {"data=/x\n", 1, "it has no section [mapping]"},
        {"[mapping]\ndata=/x\n", 1,
         "section [mapping] has no line \"alias<N>=data\" (it names the line \"mapping<N>=<value>\" that follows it)"},
        {"[mapping]\nalias data /x\n", 1,
         "section [mapping] has no line \"alias<N>=data\" (it names the line \"mapping<N>=<value>\" that follows it)"},
        {"[mapping]\nmapping1=/x\nalias1=data\n", 1,
         "section [mapping] has no line \"mapping1=<value>\" after its alias line"},
        {"[mapping]\nalias1=data\nmapping1 /x\n", 1,
         "the first line of section [mapping] that begins with \"mapping1\" has no \"=\""},
        {"[mapping]\nother=/x\n", 0, "section [mapping] has no line \"data=<value>\""},
    };
    for (const Case &c : cases) {
        zdiag::test::TempDir dir;
        std::string path = dir.file("z.cfg");
        zdiag::test::writeFile(path, c.file);
        int alias = c.alias;
        zdiag::test::ChildResult r = runInChild([alias] {
            return UtilGetCfgValue("mapping", "data", alias) == nullptr ? 0 : 1;
        }, {{"ZORVAN_CFG", path}, {"ZORVAN_DIAG_DEBUG", "1"}});
        EXPECT_TRUE(r.exitedWith(0)) << describe(r);
        EXPECT_EQ(r.out, "zorvan.cfg: no value for data in " + path + ": " + c.why + "\n") << c.file;
        // The same lookup without the debug variable: the reason must not reach the output of a
        // program that did not ask for it.
        zdiag::test::ChildResult quiet = runInChild([alias] {
            return UtilGetCfgValue("mapping", "data", alias) == nullptr ? 0 : 1;
        }, {{"ZORVAN_CFG", path}});
        EXPECT_EQ(quiet.out, "") << c.file;
    }
}

TEST(CfgLookup, ALongLineIsReadInPieces) {
    zdiag::test::TempDir dir;
    std::string path = dir.file("z.cfg");
    // The second piece of the long line is read as a line of its own.
    std::string first(2047 - 5, 'x');
    // "note=" and 2042 x make 2047 characters, exactly the first piece, so the second begins with
    // "data=". With one x more it would begin with "xdata=" and no longer match the key; with one
    // less, with "ata=".
    zdiag::test::writeFile(path, "[mapping]\nnote=" + first + "data=/tail\n");
    setenv("ZORVAN_CFG", path.c_str(), 1);
    char *v = UtilGetCfgValue("mapping", "data", 0);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v, "/tail");
    free(v);
    // The long line's own value ends where its first piece ends: the 2042 x come back without the
    // "data=/tail" that follows them on the same line.
    char *note = UtilGetCfgValue("mapping", "note", 0);
    ASSERT_NE(note, nullptr);
    EXPECT_EQ(std::string(note), first);
    free(note);
}

TEST(CfgLookup, KeysLongerThanTheBufferStillWork) {
    zdiag::test::TempDir dir;
    std::string path = dir.file("z.cfg");
    std::string key(100, 'k');
    // The value starts after the first "=", so here it comes after all 100 characters of the key.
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
    // The file does hold a value for data, so null can only come from the armed fault. The check
    // is not fatal, so the fault is disarmed even when a round fails, and none is carried into the
    // next round.
    for (int nth = 1; nth <= 4; nth++) {
        zdiag::armFault(zdiag::FaultSite::Alloc, nth);
        EXPECT_EQ(UtilGetCfgValue("mapping", "data", 0), nullptr) << nth;
        zdiag::disarmFaults();
    }
}

// Files that are not regular files: each lookup must come back at once with
// no value, as for a file that cannot be opened, and never wait for a writer.
TEST(CfgLookup, OnlyARegularFileIsRead) {
    zdiag::test::TempDir dir;
    std::string fifo = dir.file("fifo.cfg"), fedFifo = dir.file("fed.cfg");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(fedFifo.c_str(), 0600), 0);
    // The paths differ in how they would hold a reader up: a FIFO without a writer blocks the
    // open, while the fed FIFO and the two devices never reach an end of file. The last path is a
    // directory.
    for (const std::string &path : {fifo, fedFifo, std::string("/dev/zero"), std::string("/dev/urandom"), dir.path()}) {
        zdiag::test::ChildResult r = runInChild([&] {
            pid_t writer = 0;
            // Only the fed FIFO gets a writer; for the other paths the fork is skipped and
            // `writer` stays 0, so nothing is killed below.
            if (path == fedFifo && (writer = fork()) == 0) {
                // A writer that keeps the FIFO open and fills it for ever.
                int fd = open(fedFifo.c_str(), O_WRONLY);
                // The text names mapping1 but never supplies its line, so a lookup that did read
                // it would find no value to stop at.
                std::string endless = "[mapping]\nalias1=data\n";
                while (write(fd, endless.data(), endless.size()) > 0) {
                }
                // The forked writer must end here, or it would go on to run the lookup itself.
                _exit(0);
            }
            char *v = UtilGetCfgValue("mapping", "data", 1);
            // The writer's open blocks until somebody opens the FIFO for reading, so it may still
            // be waiting there. It has to be killed and reaped, or it would outlive this child.
            if (writer > 0) {
                kill(writer, SIGKILL);
                waitpid(writer, nullptr, 0);
            }
            return v == nullptr ? 0 : 1;
        }, {{"ZORVAN_CFG", path}, {"ZORVAN_DIAG_DEBUG", "1"}}, 10);
        EXPECT_FALSE(r.timedOut) << path;
        EXPECT_TRUE(r.exitedWith(0)) << path << ": " << describe(r);
        // The null result alone would also fit a file that was read without finding a value; this
        // message shows that the path was turned down at opening.
        EXPECT_EQ(r.out, "Error: Unable to open file " + path + "\n") << path;
    }
}

TEST(CfgLookup, StartUpDoesNotWaitOnADevice) {
    zdiag::test::ChildResult r = runInChild([] {
        zdiag::test::clearLibraryEnvironment();
        // Set after the clearing, so that the clearing cannot remove it again.
        setenv("ZORVAN_CFG", "/dev/zero", 1);
        return ZDiagPkgInit("svc");
    }, {}, 10);
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

// The file is read up to its first 4 MiB: a value beyond is not found, and
// a huge file (sparse, 1 GiB) ends the lookup as soon as the bound is met.
TEST(CfgLookup, ReadsAtMostFourMebibytes) {
    zdiag::test::TempDir dir;
    const size_t bound = 4u << 20;
    struct Case {
        // The offset at which `tail` is written. The tail is 13 bytes long, so at bound - 64 it
        // ends 51 bytes before the bound, and at bound + 64 it lies wholly beyond it.
        size_t valueAt;
        bool found;
    } cases[] = {{bound - 64, true}, {bound + 64, false}, {size_t(1) << 30, false}};
    for (const Case &c : cases) {
        std::string path = dir.file("big.cfg");
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        // The "#" opens a comment that runs on through the filler, and the tail's leading line
        // feed closes it, so that "data=" starts a line of its own.
        std::string head = "[mapping]\n#", tail = "\ndata=/found\n";
        ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
        // A comment line of blanks up to the value's place.
        std::string filler(1 << 16, ' ');
        // Blanks are written up to the value's place, but not far past the bound. For the value at
        // 1 GiB the loop stops after 66 blocks of 64 KiB, a little over 4 MiB.
        for (size_t at = head.size(); at < c.valueAt && at < bound + (1 << 17);) {
            // The last block is cut to end exactly at `valueAt`; a full one would leave blanks
            // behind the tail.
            size_t n = std::min(filler.size(), c.valueAt - at);
            ASSERT_EQ(write(fd, filler.data(), n), static_cast<ssize_t>(n));
            at += n;
        }
        // Writing at an absolute offset leaves a hole between the filler and a far value, so the 1
        // GiB file takes up little disk space.
        ASSERT_EQ(pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(c.valueAt)), static_cast<ssize_t>(tail.size()));
        close(fd);
        zdiag::test::ChildResult r = runInChild([&] {
            char *v = UtilGetCfgValue("mapping", "data", 0);
            bool found = v != nullptr && std::string(v) == "/found";
            free(v);
            // The child succeeds when the outcome is the expected one, so not finding the value is
            // a pass for the two rows beyond the bound.
            return found == c.found ? 0 : 1;
        }, {{"ZORVAN_CFG", path}}, 20);
        EXPECT_TRUE(r.exitedWith(0)) << c.valueAt << ": " << describe(r);
    }
}

}  // namespace
}  // namespace zdiag
