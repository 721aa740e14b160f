// The log writer: line forms, levels, streams, rotation, the echo, component files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <dirent.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "core/diag_logfile.h"
#include "core/diag_state.h"
#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"
#include "util/fault_seam.h"

namespace zdiag {
namespace {

using test::describe;
using test::fileExists;
using test::readFile;
using test::runInChild;

// Each test logs into a fresh directory, as process "t" with output enabled.
class LogWriter : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string logDir;

    // The environment is cleared before the package starts, so settings of the calling shell
    // cannot change the result. The directory name ends in a slash because log() and the tests
    // append file names to it directly. Nothing makes logs/ here: writing the first line does.
    void SetUp() override {
        test::clearLibraryEnvironment();
        logDir = dir.path() + "/logs/";
        DiagPkgInitArgs args = {"t", "t", logDir.c_str(), dir.path().c_str(), 1, 1};
        ASSERT_EQ(ZDiagPkgInitEx(&args), 0);
    }
    std::string log() const { return readFile(logDir + "diag.log"); }
    // The log without its header and time stamps: what follows "] " per line.
    std::string bodies() const {
        // The first " [" after a time stamp starts the body, and the search resumes at that line's
        // feed, so a later " [" in the same message is not taken for a new line. "2001-02-03
        // 04:05:06 [E:Diag:9] x" gives "[E:Diag:9] x" and its feed. A second text line of a
        // message carries no prefix and is left out unless it holds " [" itself.
        std::string out, all = log();
        for (size_t at = 0; (at = all.find(" [", at)) != std::string::npos;) {
            size_t end = all.find('\n', at);
            out += all.substr(at + 1, end - at) ;
            at = end;
        }
        return out;
    }
    // gettid() names the calling thread, so the expected text must be built on the thread that
    // logged the line.
    std::string tid() const { return std::to_string(gettid()); }
};

TEST_F(LogWriter, TheFirstLineCreatesTheFileWithItsHeader) {
    ASSERT_EQ(ZDiagLog(DIAG_COMP_DIAG, 1, "hello"), 0);
    std::string text = log();
    // Only the part of the header up to the pid is fixed here; what follows it on that line is not
    // compared.
    std::string header = "\n*****  Zorvan Diagnostics version 1.0 *****\n\n*****  Logging t (pid " +
                         std::to_string(getpid()) + ") ";
    EXPECT_EQ(text.substr(0, header.size()), header);
    // "YYYY-MM-DD hh:mm:ss [E:Diag:tid] hello"
    size_t line = text.rfind("*****\n\n") + 7;
    // The search above skips five stars and two line feeds, 7 characters, to reach the time stamp.
    // "YYYY-MM-DD hh:mm:ss" has 19 characters, with a '-' at index 4 and the first ':' at index
    // 13.
    EXPECT_EQ(text.substr(line + 19), " [E:Diag:" + tid() + "] hello\n");
    EXPECT_EQ(text[line + 4], '-');
    EXPECT_EQ(text[line + 13], ':');
}

TEST_F(LogWriter, LevelsDecideWhatIsWritten) {
    int c = ZDiagRegisterComponent("Lvl");
    ASSERT_EQ(ZDiagGetLogLevel(c), 1);
    // The component's level is 1, so 0 and 1 are written while 2 and 3 are dropped. A dropped line
    // still returns 0: the caller cannot tell it from a written one.
    for (int level = 0; level <= 3; level++) EXPECT_EQ(ZDiagLog(c, level, std::to_string(level).c_str()), 0);
    ZDiagSetLogLevel(c, 0);
    // Level 0 on the component is more than a threshold: it silences lines of level 0 too, which
    // "0 is not above 0" would let through.
    EXPECT_EQ(ZDiagLog(c, 0, "silenced"), 0);
    EXPECT_EQ(bodies(), "[N:Lvl:" + tid() + "] 0\n[E:Lvl:" + tid() + "] 1\n");
}

TEST_F(LogWriter, BadIdsAndLevelsAreRefused) {
    // These are the values just outside the accepted ranges: component ids run from 1 to numComps
    // - 1, and levels from 0 to 3.
    for (auto [comp, level] : {std::pair{0, 1}, {static_cast<int>(dsv.numComps), 1}, {1, -1}, {1, 4}})
        EXPECT_EQ(ZDiagLogEx(comp, level, "f", 1, "x"), DIAG_E_BADARG);
    // Dump mode lifts the level filter but not the check of the component id. The flag is global
    // state, so it is put back before the test ends.
    dsv.dumpMode = 1;
    EXPECT_EQ(ZDiagLog(0, 1, "x"), DIAG_E_BADARG);
    dsv.dumpMode = 0;
}

// One trailing line feed is cut from the message and the writer adds its own, so "abc" comes out
// the same with or without it. A null file leaves out the ":file@line" part altogether. The base
// name starts after the last '/', so a path with backslashes is shown whole and "dir/" has an
// empty name, shown as *EMPTY*.
TEST_F(LogWriter, MessagesAndSourceFilesAsTheyAreShown) {
    struct Case {
        const char *file;
        const char *message;
        std::string shown;
    } cases[] = {
        {nullptr, "abc\n", "] abc\n"},
        {nullptr, "\n", "] *EMPTY*\n"},
        {nullptr, "", "] *EMPTY*\n"},
        {nullptr, nullptr, "] *NULL*\n"},
        {nullptr, "two\n\n", "] two\n"},
        {nullptr, "100% done %s %d", "] 100% done %s %d\n"},
        {"src/core/diag.cpp", "x", ":diag.cpp@7] x\n"},
        {"diag", "x", ":diag@7] x\n"},
        {"C:\\src\\diag", "x", ":C:\\src\\diag@7] x\n"},
        {"", "x", ":*EMPTY*@7] x\n"},
        {"dir/", "x", ":*EMPTY*@7] x\n"},
    };
    std::string expected;
    for (const Case &c : cases) {
        ASSERT_EQ(ZDiagLogEx(DIAG_COMP_DIAG, 1, c.file, 7, c.message), 0);
        expected += "[E:Diag:" + tid() + c.shown;
    }
    EXPECT_EQ(bodies(), expected);
    // bodies() stops at the first line feed of an entry, so the blank line left by the second feed
    // can only be seen in the whole log.
    EXPECT_NE(log().find("] two\n\n"), std::string::npos) << "two line feeds leave an empty line";
}

// ZDiagLogf lays its line out where it formats the message; the line is
// the one ZDiagLogEx writes for the same file and message, escaping,
// cutting of the last line feed and long messages included.
TEST_F(LogWriter, ZDiagLogfWritesTheLineZDiagLogExWrites) {
    std::string longText(3000, 'w');
    struct Case {
        const char *file;
        std::string message;
    } cases[] = {
        {nullptr, "abc\n"},        {nullptr, "\n"},           {nullptr, ""},
        {"src/core/diag.cpp", "x"}, {"", "x"},                 {"dir/", "x"},
        {"a/b\x01c.cpp", "x"},     {"f", "tab\tand\nfeed"},   {"f", "bell\x07 del\x7f esc\x1b"},
        {"f", longText},           {"f", longText + "\x02"},  {"f", std::string(1010, 'v')},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message.substr(0, 40));
        // Both calls get the same file, line number and text, and "%s" passes the text through
        // unchanged, so the two newest lines must match byte for byte.
        ASSERT_EQ(ZDiagLogEx(DIAG_COMP_DIAG, 1, c.file, 7, c.message.c_str()), 0);
        ASSERT_EQ(ZDiagLogf(DIAG_COMP_DIAG, 1, c.file, 7, "%s", c.message.c_str()), 0);
        std::string all = bodies();
        // Starting at size - 2 steps over the final line feed, so this finds the feed between the
        // two newest lines. With "[A]\n[A]\n" (8 characters) second is 3; no feed comes before the
        // older line, so first becomes 0, and characters 4 to 7 are compared with 0 to 3.
        size_t second = all.rfind("\n[", all.size() - 2);
        size_t first = all.rfind("\n[", second - 1);
        first = first == std::string::npos ? 0 : first + 1;
        EXPECT_EQ(all.substr(second + 1), all.substr(first, second + 1 - first));
    }
}

// Control characters in the format's own text are escaped as in the
// message ZDiagLogEx is given, before and after the first sixteen bytes.
TEST_F(LogWriter, ZDiagLogfEscapesTheFormatsOwnText) {
    struct Case {
        const char *format;
        const char *message;
    } cases[] = {
        {"bell\x07 %d", "bell\x07 5"},
        {"sixteen bytes or more, then esc\x1b %d", "sixteen bytes or more, then esc\x1b 5"},
        {"%d then del\x7f", "5 then del\x7f"},
        {"tab\tand\nfeed %d", "tab\tand\nfeed 5"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.message);
        // ZDiagLogEx takes text that is already formatted, so it gets what the format yields for
        // the argument 5. The two newest lines are then cut out and compared as in the test
        // before.
        ASSERT_EQ(ZDiagLogEx(DIAG_COMP_DIAG, 1, "f", 7, c.message), 0);
        ASSERT_EQ(ZDiagLogf(DIAG_COMP_DIAG, 1, "f", 7, c.format, 5), 0);
        std::string all = bodies();
        size_t second = all.rfind("\n[", all.size() - 2);
        size_t first = all.rfind("\n[", second - 1);
        first = first == std::string::npos ? 0 : first + 1;
        EXPECT_EQ(all.substr(second + 1), all.substr(first, second + 1 - first));
    }
}

// A thread keeps the file and line of its last line: a caller's path
// buffer written again in place, and the same file at another line, show
// at each line what they are then.
TEST_F(LogWriter, EachLineCarriesTheFileAndLineItIsGiven) {
    // Neighbouring entries differ in as little as possible: first in nothing, then in the text
    // alone, then in the line number alone. A kept prefix that is reused on too weak a comparison
    // shows up as a stale name or number.
    const std::pair<const char *, int> places[] = {
        {"src/a.cpp", 1}, {"src/a.cpp", 1}, {"src/b.cpp", 1}, {"src/b.cpp", 2},
        {"src/b\x01.cpp", 2}, {"src/b.cpp", 2}, {"", 2}, {"src/a.cpp", 2},
    };
    char path[32];
    std::string expected;
    for (auto [given, line] : places) {
        // The address passed stays the same for all entries while the text behind it changes, so
        // comparing pointers is not enough to tell that the file is the same.
        strcpy(path, given);
        ASSERT_EQ(ZDiagLogf(DIAG_COMP_DIAG, 1, path, line, "x"), 0);
        // given + 4 skips "src/". The name with the control character is spelled out because byte
        // 1 is shown as "%01", and an empty path is shown as *EMPTY*.
        std::string base = strcmp(given, "src/b\x01.cpp") == 0 ? "b%01.cpp" : *given ? given + 4 : "*EMPTY*";
        expected += "[E:Diag:" + tid() + ":" + base + "@" + std::to_string(line) + "] x\n";
    }
    EXPECT_EQ(bodies(), expected);
}

// A thread keeps the start of its lines; every line still carries its own
// level, component and second.
TEST_F(LogWriter, EachLineCarriesItsOwnLevelComponentAndSecond) {
    int a = ZDiagRegisterComponent("Alpha"), b = ZDiagRegisterComponent("Beta");
    // Level 3 lets all the lines below through, so the order can change the level alone, as from
    // {a, 1} to {a, 2}, or the component alone, as from {a, 2} to {b, 2}.
    ZDiagSetLogLevel(a, 3);
    ZDiagSetLogLevel(b, 3);
    const std::pair<int, int> order[] = {{a, 1}, {a, 1}, {a, 2}, {b, 2}, {b, 3}, {a, 3}, {b, 0}, {a, 0}};
    std::string expected;
    for (auto [comp, level] : order) {
        ASSERT_EQ(ZDiagLogf(comp, level, "f.cpp", 3, "n%d", level), 0);
        // The level indexes the string of letters: 0 gives N, 1 gives E, 2 gives T and 3 gives D.
        expected += std::string("[") + "NETD"[level] + ":" + (comp == a ? "Alpha" : "Beta") + ":" + tid() +
                    ":f.cpp@3] n" + std::to_string(level) + "\n";
    }
    EXPECT_EQ(bodies(), expected);
    // Lines in three seconds, each stamped within the time around it.
    for (int round = 0; round < 3; round++) {
        time_t before = time(nullptr);
        ASSERT_EQ(ZDiagLogf(a, 1, "f.cpp", 3, "round %d", round), 0);
        time_t after = time(nullptr);
        std::string all = log();
        size_t start = all.rfind('\n', all.size() - 2) + 1;
        struct tm tm = {};
        ASSERT_NE(strptime(all.c_str() + start, "%Y-%m-%d %H:%M:%S", &tm), nullptr) << all.substr(start);
        // strptime does not fill in daylight saving time; -1 makes mktime work it out for that
        // date. Without it the result could be an hour off, outside the range from before to
        // after.
        tm.tm_isdst = -1;
        time_t stamped = mktime(&tm);
        EXPECT_LE(before, stamped) << all.substr(start);
        EXPECT_LE(stamped, after) << all.substr(start);
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        // Sleeps until 5 ms into the next second, so the next round must carry a new stamp. At
        // 400000000 ns the wait is 605000000 ns.
        struct timespec toNext = {0, 1000000000L - now.tv_nsec + 5000000L};
        // nanosleep rejects a nanosecond field of a full second or more, so the excess moves to
        // the seconds. At 2000000 ns the sum is 1003000000, which becomes 1 s and 3000000 ns.
        if (toNext.tv_nsec >= 1000000000L) toNext = {1, toNext.tv_nsec - 1000000000L};
        nanosleep(&toNext, nullptr);
    }
}

// One form of the line whatever its length and wherever it goes: the
// writer's own file and the dump stream get the same bytes.
TEST_F(LogWriter, ALineLongerThanAnyBufferIsWrittenWholeInEveryStream) {
    std::string big(100000, 'x');
    // This is the line as the dump gets it: no time stamp, but the space that would follow one.
    // bodies() drops that space, hence the substr(1) below.
    std::string shown = " [E:Diag:" + tid() + ":a.cpp@9] " + big + "\n";
    ASSERT_EQ(ZDiagLogEx(DIAG_COMP_DIAG, 1, "src/a.cpp", 9, big.c_str()), 0);
    EXPECT_EQ(bodies(), shown.substr(1));
    FILE *dump = fopen((dir.path() + "/dump.log").c_str(), "w");
    // The stream is set before the mode that sends lines to it, and both are reset before fclose
    // so that no later line reaches a closed stream. Closing it also flushes the text that
    // readFile then looks for.
    dsv.dumpFp = dump;
    dsv.dumpMode = 1;
    EXPECT_EQ(ZDiagLogEx(DIAG_COMP_DIAG, 1, "src/a.cpp", 9, big.c_str()), 0);
    dsv.dumpMode = 0;
    dsv.dumpFp = nullptr;
    fclose(dump);
    EXPECT_EQ(readFile(dir.path() + "/dump.log"), shown);
}

TEST_F(LogWriter, DisabledOutputWritesNothingAndCreatesNothing) {
    // Disabled output counts as success: both calls return 0, and not even the log directory
    // appears.
    dsv.enabled.store(0);
    EXPECT_EQ(ZDiagLog(DIAG_COMP_DIAG, 1, "x"), 0);
    EXPECT_FALSE(fileExists(logDir));
    EXPECT_EQ(ZDiagDumpLog("x"), 0);
}

TEST_F(LogWriter, RotatesAtTheLimit) {
    setenv("ZORVAN_DIAG_LOGSIZE", "1000", 1);
    // An old file is planted to show that rotation replaces it. The loop below therefore waits for
    // other content, not just for the file to exist.
    test::writeFile(dir.path() + "/logs/diag.log.old", "older");
    std::string line(90, 'x');
    int written = 0;
    while (!fileExists(logDir + "diag.log.old") || readFile(logDir + "diag.log.old") == "older") {
        ASSERT_EQ(ZDiagLog(DIAG_COMP_DIAG, 1, line.c_str()), 0);
        // A line has more than 90 bytes, so 1000 bytes are reached long before 100 lines; the
        // bound only keeps a writer that does not rotate from looping forever.
        ASSERT_LT(++written, 100);
    }
    std::string old = readFile(logDir + "diag.log.old");
    // The size is checked after a line is written, so the line that reaches the limit stays in the
    // old file and exceeds it by less than its own length. The new file starts with nothing but
    // its header.
    EXPECT_GE(old.size(), 1000u);
    EXPECT_LT(old.size(), 1000u + 150u);
    EXPECT_NE(old.rfind(line + "\n"), std::string::npos);
    std::string fresh = log();
    EXPECT_EQ(fresh.find(" [E:"), std::string::npos) << "only the header";
    EXPECT_EQ(fresh.substr(0, 45), "\n*****  Zorvan Diagnostics version 1.0 *****\n");
    ZDiagLog(DIAG_COMP_DIAG, 1, "next");
    EXPECT_NE(log().find("] next\n"), std::string::npos);
}

TEST_F(LogWriter, ALimitOfZeroOrNoNumberRotatesEveryLine) {
    for (const char *limit : {"0", "lots"}) {
        // The variable is set after the package has started and still takes effect. Text that is
        // no number acts like 0, so "one" is in the old file as soon as its call returns, and
        // rotating "two" replaces it.
        setenv("ZORVAN_DIAG_LOGSIZE", limit, 1);
        ZDiagLog(DIAG_COMP_DIAG, 1, "one");
        EXPECT_NE(readFile(logDir + "diag.log.old").find("] one\n"), std::string::npos) << limit;
        ZDiagLog(DIAG_COMP_DIAG, 1, "two");
        std::string old = readFile(logDir + "diag.log.old");
        EXPECT_NE(old.find("] two\n"), std::string::npos) << limit;
        EXPECT_EQ(old.find("] one\n"), std::string::npos) << limit;
    }
}

TEST_F(LogWriter, AFailedRenameIsReportedAndRetriedAtTheNextLine) {
    setenv("ZORVAN_DIAG_LOGSIZE", "0", 1);
    ASSERT_EQ(ZDiagLog(DIAG_COMP_DIAG, 1, "first"), 0);
    // A non-empty directory in the way: neither deleted nor replaced.
    unlink((logDir + "diag.log.old").c_str());
    mkdir((logDir + "diag.log.old").c_str(), 0755);
    // The file inside keeps the directory from being empty, so it cannot simply be replaced by the
    // rename or removed with rmdir.
    test::writeFile(logDir + "diag.log.old/keep", "");
    // The child's dsv is a copy of its own: closing the log there leaves the parent's stream as it
    // was. The parent then meets the same obstacle with "third" and "fourth".
    test::ChildResult r = runInChild([] {
        setenv("ZORVAN_DIAG_DEBUG", "1", 1);
        int rc = ZDiagLog(DIAG_COMP_DIAG, 1, "second");
        return rc == DIAG_E_RENAME && dsv.logFp == nullptr ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    std::string cur = logDir + "diag.log", old = logDir + "diag.log.old";
    EXPECT_NE(r.out.find("Renaming of the diag file from " + cur + " to " + old + " failed (errno=17, diag=rename@diag:970)\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error=-10003, diag=rename@diag:970\n"), std::string::npos);
    EXPECT_EQ(ZDiagLog(DIAG_COMP_DIAG, 1, "third"), DIAG_E_RENAME);
    EXPECT_EQ(dsv.logFp, nullptr);
    EXPECT_EQ(ZDiagLog(DIAG_COMP_DIAG, 1, "fourth"), DIAG_E_RENAME);
    std::string text = log();
    // The line is written before the rename is tried, so DIAG_E_RENAME does not mean that it was
    // lost. The stream is closed after the failure, and the next line opens the file again and
    // appends to it.
    for (const char *line : {"] second\n", "] third\n", "] fourth\n"}) EXPECT_NE(text.find(line), std::string::npos);
    // A header has two lines with five stars at either end, 20 in all, so 40 stars mean at least
    // two headers.
    EXPECT_GE(std::count(text.begin(), text.end(), '*'), 2 * 20) << "the reopened file has a new header";
}

TEST_F(LogWriter, AFailedReopenIsReported) {
    setenv("ZORVAN_DIAG_LOGSIZE", "0", 1);
    ASSERT_EQ(ZDiagLog(DIAG_COMP_DIAG, 1, "first"), 0);
    test::ChildResult r = runInChild([] {
        setenv("ZORVAN_DIAG_DEBUG", "1", 1);
        // The fault is armed after "first" has opened and rotated its file, so it hits the open
        // that follows the rename of "second". That gives DIAG_E_REOPEN, where a failed rename
        // would give DIAG_E_RENAME. Arming it in the child keeps it out of later tests.
        armFault(FaultSite::FileOpen);
        int rc = ZDiagLog(DIAG_COMP_DIAG, 1, "second");
        return rc == DIAG_E_REOPEN && dsv.logFp == nullptr ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_NE(r.out.find("Failed to create file " + logDir + "diag.log (errno=13, diag=fopen@diag:980)\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find("error=-10004, diag=fopen@diag:980\n"), std::string::npos);
}

TEST_F(LogWriter, StandardOutputIsTheLastResort) {
    test::ChildResult r = runInChild([this] {
        setenv("ZORVAN_DIAG_DEBUG", "1", 1);
        setenv("ZORVAN_DIAG_LOGSIZE", "0", 1);
        // Three levels are missing here. Making "such" fails with errno 2 because "no" does not
        // exist, and the line falls back to standard output. The call still returns 0 although a
        // limit of 0 would rotate a file at this line.
        std::string deep = dir.path() + "/no/such/place/";
        DiagPkgInitArgs args = {"t", "t", deep.c_str(), dir.path().c_str(), 1, 1};
        ZDiagPkgInitEx(&args);
        return ZDiagLog(DIAG_COMP_DIAG, 1, "to stdout") == 0 ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_NE(r.out.find("Failed to create dir " + dir.path() + "/no/such (errno=2, diag=UtilMkDir)\n"),
              std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" [E:Diag:"), std::string::npos);
    EXPECT_NE(r.out.find("] to stdout\n"), std::string::npos);
}

TEST_F(LogWriter, CreatesTheDirectoryAndItsParent) {
    // Neither a nor b exists yet, so both are made. A null file name stands for diag.log, while a
    // name that is given, as for the dump below, is used as it is.
    std::string two = dir.path() + "/a/b/";
    FILE *fp = createLogFile(two.c_str(), nullptr);
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_TRUE(fileExists(two + "diag.log"));
    // A null, empty or overlong directory gives a null stream, which callers must be ready for.
    EXPECT_EQ(createLogFile(nullptr, nullptr), nullptr);
    EXPECT_EQ(createLogFile("", nullptr), nullptr);
    std::string tooLong = dir.path() + "/" + std::string(1030, 'l') + "/";
    EXPECT_EQ(createLogFile(tooLong.c_str(), nullptr), nullptr);
    std::string dump = dir.path() + "/d/";
    fp = createLogFile(dump.c_str(), "dump.log");
    ASSERT_NE(fp, nullptr);
    fclose(fp);
    EXPECT_TRUE(fileExists(dump + "dump.log"));
}

TEST_F(LogWriter, DoesNotUseALogDirectoryThatIsALink) {
    std::string target = dir.path() + "/elsewhere";
    mkdir(target.c_str(), 0755);
    symlink(target.c_str(), (dir.path() + "/link").c_str());
    // The name ends in a slash, which makes the system resolve a link when the path is looked up
    // as it stands. The link must be refused all the same, though its target is an ordinary
    // directory of the same user.
    EXPECT_EQ(createLogFile((dir.path() + "/link/").c_str(), nullptr), nullptr);
    EXPECT_FALSE(fileExists(target + "/diag.log"));
}

TEST_F(LogWriter, DoesNotUseAnotherUsersLogDirectory) {
    if (geteuid() != 0) GTEST_SKIP() << "needs to hand a directory to another user";
    std::string foreign = dir.path() + "/foreign";
    mkdir(foreign.c_str(), 0777);
    // The superuser could write into this directory regardless of its mode, so the null stream
    // comes from the check of the owner and not from a failed open.
    ASSERT_EQ(chown(foreign.c_str(), 65534, 65534), 0);
    EXPECT_EQ(createLogFile((foreign + "/").c_str(), nullptr), nullptr);
}

TEST_F(LogWriter, DoesNotFollowALinkAtTheLogFile) {
    mkdir(logDir.c_str(), 0755);
    std::string target = dir.path() + "/victim";
    // The target starts empty, so a header written through the link would show in the last check.
    test::writeFile(target, "");
    symlink(target.c_str(), (logDir + "diag.log").c_str());
    EXPECT_EQ(createLogFile(logDir.c_str(), nullptr), nullptr);
    EXPECT_EQ(readFile(target), "");
}

TEST_F(LogWriter, EchoesMessagesWhenAskedAtStartUp) {
    test::ChildResult r = runInChild([] {
        // The echo is the bare message, without stamp, prefix or header, and its '%' is printed as
        // it is. A null message and a line dropped by its level echo nothing, so the output is
        // exactly the first message.
        dsv.printToStdout = 1;
        ZDiagLog(DIAG_COMP_DIAG, 1, "echo 100%\n");
        ZDiagLog(DIAG_COMP_DIAG, 1, nullptr);
        ZDiagLog(DIAG_COMP_DIAG, 3, "dropped");
        return 0;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.out, "echo 100%\n");
}

TEST_F(LogWriter, InDumpModeEveryLevelGoesIntoTheDump) {
    FILE *dump = fopen((dir.path() + "/dump.log").c_str(), "w");
    dsv.dumpFp = dump;
    dsv.dumpMode = 1;
    int c = ZDiagRegisterComponent("Quiet");
    // Level 0 would silence this component in the log; in dump mode its level 3 line is written
    // nevertheless. ZDiagDumpLog adds neither a prefix nor a line feed, so its text ends the file
    // as given.
    ZDiagSetLogLevel(c, 0);
    EXPECT_EQ(ZDiagLog(c, 3, "into the dump"), 0);
    EXPECT_EQ(ZDiagDumpLog("raw 100% text"), 0);
    dsv.dumpMode = 0;
    dsv.dumpFp = nullptr;
    fclose(dump);
    EXPECT_EQ(readFile(dir.path() + "/dump.log"), " [D:Quiet:" + tid() + "] into the dump\nraw 100% text");
    EXPECT_FALSE(fileExists(logDir + "diag.log"));
}

TEST_F(LogWriter, InDumpModeWithoutADumpLinesGoToTheSharedFileUnrotated) {
    setenv("ZORVAN_DIAG_LOGSIZE", "0", 1);
    // dumpFp stays null, so the line goes to the shared log instead. The limit of 0 would rotate
    // after it, but dump mode holds rotation back.
    dsv.dumpMode = 1;
    int c = ZDiagRegisterComponent("Quiet");
    ZDiagSetLogLevel(c, 0);
    EXPECT_EQ(ZDiagLog(c, 3, "kept"), 0);
    dsv.dumpMode = 0;
    EXPECT_NE(log().find(" [D:Quiet:"), std::string::npos);
    EXPECT_FALSE(fileExists(logDir + "diag.log.old"));
}

TEST(LogMacro, TheFirstMessageInitialisesThePackage) {
    test::TempDir dir;
    test::ChildResult r = runInChild([&dir] {
        test::clearLibraryEnvironment();
        setenv("ZORVAN_DIAG_ENABLE", "1", 1);
        setenv("ZORVAN_DIAG_LOGDIR", dir.path().c_str(), 1);
        // No call starts the package here: the macro does it, taking its settings from the
        // environment. The second message is above the default level of 1 and must not appear.
        ZDIAG_LOG(2, 1, "first %s", "message");
        ZDIAG_LOG(2, 2, "dropped: level 1");
        return dsv.pkgInitDone.load() == 1 ? 0 : 1;
    });
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    // The log directory carries the child's pid; find the one file.
    std::string text;
    DIR *d = opendir(dir.path().c_str());
    // A failed opendir leaves d null; the loop then ends at once, text stays empty and the checks
    // below fail with a message.
    for (struct dirent *e; d && (e = readdir(d));)
        if (strncmp(e->d_name, "zdiag_", 6) == 0) text = readFile(dir.path() + "/" + e->d_name + "/diag.log");
    if (d) closedir(d);
    EXPECT_NE(text.find(":log_writer_test.cpp@"), std::string::npos) << text;
    EXPECT_NE(text.find("] first message\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos);
}

TEST(DumpLog, ANullTextIsRefusedEvenBeforeStartUp) {
    gDiagDllInitDone.store(0);
    // The argument is checked before the start-up flag, so null gives DIAG_E_BADARG here, whereas
    // a valid ZDiagLog call gets as far as DIAG_E_NOINIT.
    EXPECT_EQ(ZDiagDumpLog(nullptr), DIAG_E_BADARG);
    EXPECT_EQ(ZDiagLog(1, 1, "x"), DIAG_E_NOINIT);
}

TEST(DumpLog, WritesToStandardOutputOutsideADump) {
    test::ChildResult r = runInChild([] {
        dsv.enabled.store(1);
        // The text is not a format: "%d" comes out literally, and no line feed is added.
        return ZDiagDumpLog("plain %d text") == 0 ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.out, "plain %d text");
}

TEST(LogPrintf, FormatsAndCutsAtTheBuffer) {
    EXPECT_STREQ(diagLogPrintf("%s-%d", "a", 7), "a-7");
    // Conversions its own formatting leaves to vsnprintf, after one it takes.
    EXPECT_STREQ(diagLogPrintf("%d [%5d] %.2f %-3s|", 1, 42, 2.5, "x"), "1 [   42] 2.50 x  |");
    EXPECT_STREQ(diagLogPrintf("%d%%", -3), "-3%");
    std::string big(20000, 'b');
    char *out = diagLogPrintf("%s", big.c_str());
    // The buffer has room for 15999 characters and the terminating null. The length is taken
    // before the next call because that call writes to the same buffer: a returned text lasts only
    // until diagLogPrintf is called again.
    EXPECT_EQ(strlen(out), 15999u);
    EXPECT_EQ(out, diagLogPrintf("again"));
}

}  // namespace
}  // namespace zdiag
