// The log writer against files and directories that fight back: planted files, swaps, removal, long names.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <string>

#include "core/diag_state.h"
#include "crash/trace_stream.h"
#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/hostile_fs.h"
#include "tests/support/temp_dir.h"
#include "util/safe_open.h"

namespace zdiag {
namespace {

using test::describe;
using test::fileExists;
using test::readFile;
using test::runInChild;

// A process "t" that logs into <dir>/logs/ with output enabled.
class HostileFiles : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string logDir = dir.path() + "/logs/";

    void SetUp() override { test::clearLibraryEnvironment(); }
    void init() const {
        std::string crash = dir.path() + "/crash/";
        DiagPkgInitArgs args = {"t", "t", logDir.c_str(), crash.c_str(), 1, 1};
        ASSERT_EQ(ZDiagPkgInitEx(&args), 0);
    }
    // The one entry "<base>.XXXXXX" of the test's directory, by full path;
    // empty when there is none.
    std::string privateDirectoryBeside(const std::string &base) const {
        std::string found;
        DIR *d = opendir(dir.path().c_str());
        while (struct dirent *e = d ? readdir(d) : nullptr) {
            std::string name = e->d_name;
            if (name.size() == base.size() + 7 && name.compare(0, base.size() + 1, base + ".") == 0)
                found = dir.file(name);
        }
        if (d) closedir(d);
        return found;
    }
    // Logs one line in a child with the library's messages on; the child
    // must end in time.
    test::ChildResult logInChild(const char *text) const {
        return runInChild([this, text] {
            setenv("ZORVAN_DIAG_DEBUG", "1", 1);
            init();
            return ZDiagLog(DIAG_COMP_DIAG, 1, text);
        }, {}, 20);
    }
};

// A planted diag.log is treated as a file that cannot be created: the line
// goes to standard output, and the planted file gets nothing.
TEST_F(HostileFiles, APlantedLogFileIsNotUsed) {
    struct Case {
        const char *what;
        std::function<void(const std::string &)> plant;
        const char *reason;  // null: the open itself fails
    } cases[] = {
        {"FIFO without reader", [](const std::string &p) { mkfifo(p.c_str(), 0666); }, nullptr},
        {"FIFO with a reader", [](const std::string &p) { mkfifo(p.c_str(), 0666); }, "not a regular file"},
        {"directory", [](const std::string &p) { mkdir(p.c_str(), 0755); }, nullptr},
        {"link", [this](const std::string &p) {
             test::writeFile(dir.file("victim"), "");
             symlink(dir.file("victim").c_str(), p.c_str());
         }, nullptr},
    };
    for (const Case &c : cases) {
        std::string path = logDir + "diag.log";
        mkdir(logDir.c_str(), 0755);
        c.plant(path);
        int reader = -1;
        if (std::string(c.what) == "FIFO with a reader") reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        test::ChildResult r = logInChild("to stdout");
        EXPECT_TRUE(r.exitedWith(0)) << c.what << ": " << describe(r);
        EXPECT_NE(r.out.find("] to stdout\n"), std::string::npos) << c.what << ": " << r.out;
        EXPECT_NE(r.out.find("Failed to open file " + path + " (errno="), std::string::npos) << c.what << r.out;
        if (c.reason != nullptr) {
            EXPECT_NE(r.out.find("Not using " + path + ": " + c.reason + "\n"), std::string::npos) << r.out;
        }
        if (reader >= 0) {
            char buf[64];
            EXPECT_LE(read(reader, buf, sizeof buf), 0) << "nothing was written into the FIFO";
            close(reader);
        }
        EXPECT_EQ(readFile(dir.file("victim")), "");
        remove(path.c_str());
    }
}

// The default trace file in $TMP is refused the same way when it is planted:
// the trace stream is standard error, and the start-up never waits.
TEST_F(HostileFiles, APlantedTraceFileIsNotUsed) {
    std::string path = dir.file("zdiag.trc"), why;
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    for (const char *what : {"FIFO", "FIFO with a reader", "another user's"}) {
        remove(path.c_str());
        int reader = -1;
        if (std::string(what) == "another user's") {
            bool planted =
                test::asOtherUser([&] { return close(open(path.c_str(), O_WRONLY | O_CREAT, 0666)) == 0; }, &why);
            if (!why.empty()) continue;
            ASSERT_TRUE(planted);
        } else {
            ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
            if (std::string(what) == "FIFO with a reader") reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
        }
        test::ChildResult r = runInChild([] {
            debugLogFp = nullptr;
            diagWinSetLogDir(nullptr);
            diagWinLog("secret");
            return debugLogFp == stderr ? 0 : 1;
        }, {{"TMP", dir.path()}}, 20);
        EXPECT_TRUE(r.exitedWith(0)) << what << ": " << describe(r);
        EXPECT_NE(r.err.find("secret\n"), std::string::npos) << what;
        if (reader >= 0) close(reader);
    }
    if (!why.empty()) GTEST_SKIP() << "another user's file: " << why;
}

// /tmp belongs to the superuser and anyone may write there: a diag.log that
// another user planted in such a directory is not ours and is not used.
TEST_F(HostileFiles, AnotherUsersFileInAWorldWritableDirectoryIsNotUsed) {
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    std::string path = dir.file("diag.log"), why;
    bool planted = test::asOtherUser([&] {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
        return fd >= 0 && close(fd) == 0;
    }, &why);
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(planted);
    logDir = dir.path() + "/";
    test::ChildResult r = logInChild("not for you");
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_NE(r.out.find("Not using " + path + ": it belongs to another user\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Failed to open file " + path + " (errno=1, diag=fopen@diag:399)\n"), std::string::npos);
    EXPECT_NE(r.out.find("] not for you\n"), std::string::npos);
    EXPECT_EQ(readFile(path), "");
}

// A log directory that another user made in a world-writable directory is
// not used either: its owner could swap or read what is in it. A private
// directory of the process's own, beside it, takes its place.
TEST_F(HostileFiles, AnotherUsersLogDirectoryIsReplacedByAPrivateOne) {
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
    std::string why;
    bool made = test::asOtherUser([this] { return mkdir(dir.file("logs").c_str(), 0777) == 0; }, &why);
    if (!why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(made);
    test::ChildResult r = logInChild("not in there");
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_NE(r.out.find("Not using directory " + dir.file("logs") + ": it belongs to another user\n"),
              std::string::npos)
        << r.out;
    EXPECT_FALSE(fileExists(logDir + "diag.log"));
    std::string own = privateDirectoryBeside("logs");
    ASSERT_FALSE(own.empty()) << r.out << r.err;
    EXPECT_NE(r.err.find("zdiag: " + dir.file("logs") + " is taken by another user; logs and dumps go to " + own +
                         " instead\n"),
              std::string::npos)
        << r.err;
    struct stat st;
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_NE(readFile(own + "/diag.log").find("] not in there\n"), std::string::npos);
}

// The directory is swapped for a link to a victim's directory right after
// it was checked, and again after the first line: the file, its rotation
// and every later line stay in the real directory.
TEST_F(HostileFiles, ADirectorySwappedForALinkAfterTheCheckChangesNothing) {
    std::string victim = dir.file("victim"), real = dir.file("real");
    mkdir(victim.c_str(), 0755);
    test::writeFile(victim + "/diag.log", "victim's\n");
    test::writeFile(victim + "/diag.log.old", "victim's old\n");
    static std::string sLogs, sReal, sVictim;
    sLogs = dir.file("logs");
    sReal = real;
    sVictim = victim;
    test::ChildResult r = runInChild([this] {
        setenv("ZORVAN_DIAG_LOGSIZE", "600", 1);
        init();
        gAfterDirectoryCheck = [](const char *path) {
            if (sLogs != path) return;
            rename(sLogs.c_str(), sReal.c_str());
            symlink(sVictim.c_str(), sLogs.c_str());
            gAfterDirectoryCheck = nullptr;
        };
        for (int i = 0; i < 40; i++)
            if (ZDiagLog(DIAG_COMP_DIAG, 1, "a line of forty characters or so ......") != 0) return 1;
        return 0;
    }, {}, 20);
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(readFile(victim + "/diag.log"), "victim's\n");
    EXPECT_EQ(readFile(victim + "/diag.log.old"), "victim's old\n");
    EXPECT_NE(readFile(real + "/diag.log.old").find("] a line of forty"), std::string::npos);
    EXPECT_TRUE(fileExists(real + "/diag.log"));
}

// Removing the log directory while the process logs: once the clock's
// second has changed, the next line re-creates the directory and the file.
TEST_F(HostileFiles, ARemovedLogDirectoryIsMadeAgain) {
    test::ChildResult r = runInChild([this] {
        init();
        ZDiagLog(DIAG_COMP_DIAG, 1, "before");
        std::string cmd = "rm -rf " + logDir;
        if (system(cmd.c_str()) != 0) return 2;
        ZDiagLog(DIAG_COMP_DIAG, 1, "maybe lost");
        time_t start = time(nullptr);
        while (time(nullptr) == start) usleep(10000);
        return ZDiagLog(DIAG_COMP_DIAG, 1, "after");
    }, {}, 20);
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    std::string text = readFile(logDir + "diag.log");
    EXPECT_NE(text.find("] after\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("] before\n"), std::string::npos);
    EXPECT_EQ(text.rfind("\n*****  Zorvan Diagnostics version 1.0 *****\n", 0), 0u) << "a new file with its header";
}

// A name of 260 characters: the log and dump directories are named by its
// cut form, which keeps the process id, and the cut is told.
TEST_F(HostileFiles, AVeryLongProcessNameIsCutToFitADirectoryName) {
    struct Case {
        std::string name;
        std::string shownAs;  // the escaped form of one character
    } cases[] = {{std::string(260, 'n'), "n"}, {std::string(100, ' '), "%20"}};
    for (const Case &c : cases) {
        test::TempDir base;
        test::ChildResult r = runInChild([&] {
            test::clearLibraryEnvironment();
            setenv("ZORVAN_DIAG_LOGDIR", base.path().c_str(), 1);
            setenv("ZORVAN_DIAG_DEBUG", "1", 1);
            if (ZDiagPkgInit(c.name.c_str()) != 0) return 1;
            if (ZDiagLog(DIAG_COMP_DIAG, 1, "long name") != 0) return 2;
            DiagDumpRequest request = {0, 0, nullptr};
            return ZDiagDumpStatus(&request) == 0 ? 0 : 3;
        }, {}, 60);
        EXPECT_TRUE(r.exitedWith(0)) << describe(r);
        EXPECT_NE(r.out.find("Log name cut to "), std::string::npos) << r.out;
        std::string entry;
        DIR *d = opendir(base.path().c_str());
        for (struct dirent *e; d && (e = readdir(d));)
            if (e->d_name[0] != '.') entry = e->d_name;
        if (d) closedir(d);
        EXPECT_LE(entry.size(), 255u);
        EXPECT_GT(entry.size(), 200u);
        std::string pid = entry.substr(entry.rfind('_'));
        EXPECT_GT(pid.size(), 1u) << entry;
        std::string namePart = entry.substr(0, entry.size() - pid.size());
        EXPECT_EQ(namePart.size() % c.shownAs.size(), 0u) << "no escape is split: " << entry;
        for (size_t at = 0; at < namePart.size(); at += c.shownAs.size())
            ASSERT_EQ(namePart.substr(at, c.shownAs.size()), c.shownAs) << entry;
        EXPECT_NE(readFile(base.path() + "/" + entry + "/diag.log").find("] long name\n"), std::string::npos);
        EXPECT_TRUE(fileExists(base.path() + "/" + entry + "/dump.log"));
    }
}

// With a data root, the service's directory level is cut the same way.
TEST_F(HostileFiles, AVeryLongServiceNameIsCutToFitADirectoryName) {
    std::string root = dir.file("root"), name(260, 's');
    mkdir(root.c_str(), 0755);
    mkdir((root + "/services").c_str(), 0755);
    test::writeFile(dir.file("z.cfg"), "[mapping]\nalias1=data\nmapping1=" + root + "\n");
    test::ChildResult r = runInChild([&] {
        test::clearLibraryEnvironment();
        setenv("ZORVAN_CFG", dir.file("z.cfg").c_str(), 1);
        setenv("ZORVAN_DIAG_DEBUG", "1", 1);
        if (ZDiagPkgInit(name.c_str()) != 0) return 1;
        return ZDiagLog(DIAG_COMP_DIAG, 1, "long service");
    }, {}, 20);
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_NE(r.out.find("Service directory name cut to 255 characters"), std::string::npos) << r.out;
    std::string text = readFile(root + "/services/" + name.substr(0, 255) + "/diag/diag.log");
    EXPECT_NE(text.find("] long service\n"), std::string::npos);
}

// Dumps hold raw stack bytes: dump.log is readable by its owner only, also
// when an earlier one was made with a wider mode.
TEST_F(HostileFiles, DumpFilesAreOnlyTheOwners) {
    for (bool earlier : {false, true}) {
        test::TempDir crash;
        std::string dumpDir = crash.path() + "/t/";
        if (earlier) {
            mkdir(dumpDir.c_str(), 0755);
            test::writeFile(dumpDir + "dump.log", "earlier\n");
            chmod((dumpDir + "dump.log").c_str(), 0644);
        }
        test::ChildResult r = runInChild([&] {
            DiagPkgInitArgs args = {"t", "t", logDir.c_str(), crash.path().c_str(), 1, 1};
            ZDiagPkgInitEx(&args);
            DiagDumpRequest request = {0, 0, nullptr};
            return ZDiagDumpStatus(&request);
        }, {}, 60);
        EXPECT_TRUE(r.exitedWith(0)) << describe(r);
        struct stat st;
        ASSERT_EQ(stat((dumpDir + "dump.log").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << earlier;
    }
}

}  // namespace
}  // namespace zdiag
