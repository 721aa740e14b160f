// Log and dump directories walked level by level: links, levels others can write, missing levels, squatted names.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/hostile_fs.h"
#include "tests/support/temp_dir.h"
#include "zdiag.h"

namespace zdiag {
namespace {

using test::describe;
using test::fileExists;
using test::readFile;
using test::runInChild;

// Every regular file below `path`, as one text of paths.
std::string filesBelow(const std::string &path) {
    std::string found;
    std::error_code ec;
    for (auto &e : std::filesystem::recursive_directory_iterator(path, ec))
        if (e.is_regular_file()) found += e.path().string() + "\n";
    return found;
}

void tellDumpDir(DiagCbContext *context) {
    printf("callback's dumpDir=%s\n", context->dumpDir);
    fflush(stdout);
}

class LogDirectories : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string victim = dir.file("victim");

    void SetUp() override {
        test::clearLibraryEnvironment();
        ASSERT_EQ(mkdir(victim.c_str(), 0755), 0);
    }
    // Logs one line into `logDir` in a child with the library's messages on.
    test::ChildResult logInto(const std::string &logDir) const {
        return runInChild([logDir] {
            setenv("ZORVAN_DIAG_DEBUG", "1", 1);
            DiagPkgInitArgs args = {"t", "t", logDir.c_str(), logDir.c_str(), 1, 1};
            if (ZDiagPkgInitEx(&args) != 0) return 3;
            return ZDiagLog(DIAG_COMP_DIAG, 1, "where does this go");
        }, {}, 20);
    }
};

// A link that another user made, in the middle of the path or at its end
// (where no link is followed), is not followed, even when what it points to
// has every level below it: nothing is written through it. (They could
// make it only in a sticky directory, so a private directory takes the
// line.)
TEST_F(LogDirectories, AnotherUsersLinkIsNotFollowed) {
    if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as another user";
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    std::filesystem::create_directories(victim + "/logs");
    for (const char *level : {"a/b", "a/b/logs"}) {
        SCOPED_TRACE(level);
        std::filesystem::remove_all(dir.file("a"));
        std::filesystem::create_directories(dir.file("a/b"));
        ASSERT_EQ(chmod(dir.file("a").c_str(), 01777), 0);
        ASSERT_EQ(chmod(dir.file("a/b").c_str(), 01777), 0);
        std::string link = dir.file(level), why;
        std::filesystem::remove_all(link);
        bool made = test::asOtherUser([&] { return symlink(victim.c_str(), link.c_str()) == 0; }, &why);
        ASSERT_TRUE(made) << why;
        test::ChildResult r = logInto(dir.file("a/b/logs/"));
        EXPECT_TRUE(r.exitedWith(0)) << describe(r);
        std::string reason = strcmp(level, "a/b") == 0 ? "it is another user's symbolic link" : "it is a symbolic link";
        EXPECT_NE(r.out.find("Not using directory " + link + ": " + reason + "\n"), std::string::npos) << r.out;
        EXPECT_NE(r.err.find("zdiag: " + link + " is taken by another user"), std::string::npos) << r.err;
        EXPECT_EQ(filesBelow(victim), "");
    }
}

// A link of the process's own user (or the superuser's) before the last
// level, such as /var/run to /run, is followed, and its target walked with
// the same checks.
TEST_F(LogDirectories, AnOwnLinkIsFollowedAndItsTargetChecked) {
    struct Case {
        const char *what;
        mode_t targetMode;
        const char *reason;  // null: the line lands in the target
    } cases[] = {
        {"to a directory of the process's own", 0755, nullptr},
        {"to a directory every user may write to", 0777, "every user may write to it"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir.file("a"));
        std::filesystem::remove_all(dir.file("real"));
        std::filesystem::create_directories(dir.file("a"));
        std::filesystem::create_directories(dir.file("real/logs"));
        ASSERT_EQ(chmod(dir.file("real").c_str(), c.targetMode), 0);
        ASSERT_EQ(symlink("../real", dir.file("a/b").c_str()), 0);
        test::ChildResult r = logInto(dir.file("a/b/logs/"));
        EXPECT_TRUE(r.exitedWith(0)) << describe(r);
        bool inTarget = readFile(dir.file("real/logs/diag.log")).find("] where does this go\n") != std::string::npos;
        EXPECT_EQ(inTarget, c.reason == nullptr) << r.out;
        if (c.reason != nullptr) {
            EXPECT_NE(r.out.find("Not using directory " + dir.file("a/b") + ": " + c.reason + "\n"), std::string::npos)
                << r.out;
        }
    }
}

// A level that another user can change is refused, and the reason said
// under ZORVAN_DIAG_DEBUG; a sticky directory such as /tmp is the exception.
TEST_F(LogDirectories, ALevelOthersCanWriteIsRefused) {
    struct Case {
        const char *what;
        mode_t mode;
        uid_t owner;
        gid_t group;
        const char *reason;  // null: accepted
    } cases[] = {
        {"written by all", 0777, 0, 0, "every user may write to it"},
        {"written by another group", 0775, 0, test::kNobody, "its group may write to it"},
        {"another user's", 0755, test::kNobody, 0, "it belongs to another user"},
        {"sticky, written by all", 01777, 0, 0, nullptr},
        {"written by the superuser's group", 0775, 0, 0, nullptr},
    };
    if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to give directories to other users";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(dir.file("a"));
        std::filesystem::create_directories(dir.file("a/logs"));
        ASSERT_EQ(chown(dir.file("a").c_str(), c.owner, c.group), 0);
        ASSERT_EQ(chmod(dir.file("a").c_str(), c.mode), 0);
        test::ChildResult r = logInto(dir.file("a/logs/"));
        EXPECT_TRUE(r.exitedWith(0)) << describe(r);
        bool inFile = readFile(dir.file("a/logs/diag.log")).find("] where does this go\n") != std::string::npos;
        if (c.reason == nullptr) {
            EXPECT_TRUE(inFile) << r.out;
            continue;
        }
        EXPECT_FALSE(inFile);
        EXPECT_NE(r.out.find("Not using directory " + dir.file("a") + ": " + c.reason + "\n"), std::string::npos)
            << r.out;
        EXPECT_NE(r.out.find("] where does this go\n"), std::string::npos) << "on standard output: " << r.out;
    }
}

// With a data root from the configuration file and nothing below it yet,
// the first line and the first dump make every level down to their files;
// the root itself is never made.
TEST_F(LogDirectories, MissingLevelsBelowTheDataRootAreMade) {
    for (bool rootExists : {true, false}) {
        SCOPED_TRACE(rootExists ? "root exists" : "no root");
        std::string root = dir.file(rootExists ? "root" : "missing");
        if (rootExists) {
            ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        }
        std::string cfg = dir.file("zorvan.cfg");
        test::writeFile(cfg, "[mapping]\nalias1=data\nmapping1=" + root + "\n");
        test::ChildResult r = runInChild([] {
            if (ZDiagPkgInit("svc") != 0) return 3;
            if (ZDiagLog(DIAG_COMP_DIAG, 1, "below the root") != 0) return 4;
            DiagDumpRequest request = {0, 0, nullptr};
            ZDiagDumpStatus(&request);
            printf("pid=%d\n", static_cast<int>(getpid()));
            return 0;
        }, {{"ZORVAN_CFG", cfg}, {"ZORVAN_DIAG_DEBUG", "1"}}, 20);
        EXPECT_TRUE(r.exitedWith(0)) << describe(r);
        size_t at = r.out.find("pid=");
        ASSERT_NE(at, std::string::npos) << r.out;
        std::string pid = std::to_string(std::stoi(r.out.substr(at + 4)));
        std::string log = root + "/services/svc/diag/diag.log", dump = root + "/host/diag/svc_" + pid + "/dump.log";
        if (!rootExists) {
            EXPECT_FALSE(fileExists(root));
            EXPECT_NE(r.out.find("Failed to create dir " + root + "/services (errno=2, diag=UtilMkDir)\n"),
                      std::string::npos)
                << r.out;
            continue;
        }
        EXPECT_NE(readFile(log).find("] below the root\n"), std::string::npos) << r.out;
        EXPECT_NE(readFile(dump).find("Start of OS-level status dump"), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("Failed to create dir"), std::string::npos) << r.out;
    }
}

// Another user made <name>_<pid> in a shared sticky directory before the
// process came to it: a directory of theirs, a link to a victim's
// directory, a file, a FIFO. The process's lines and dumps go to a private
// directory of its own beside the taken name, not to the standard streams.
TEST_F(LogDirectories, ASquattedNameGivesWayToAPrivateDirectory) {
    struct Case {
        const char *what;
        std::function<bool(const std::string &, const std::string &)> plant;
    } cases[] = {
        {"a directory", [](const std::string &p, const std::string &) { return mkdir(p.c_str(), 0777) == 0; }},
        {"a link", [](const std::string &p, const std::string &v) { return symlink(v.c_str(), p.c_str()) == 0; }},
        {"a file", [](const std::string &p, const std::string &) { return creat(p.c_str(), 0666) >= 0; }},
        {"a FIFO", [](const std::string &p, const std::string &) { return mkfifo(p.c_str(), 0666) == 0; }},
    };
    if (geteuid() != 0) GTEST_SKIP() << "needs the superuser to act as another user";
    std::string shared = dir.file("shared");
    ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(chmod(victim.c_str(), 0777), 0);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(shared);
        ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
        ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
        test::ChildResult r = runInChild([&] {
            std::string taken = shared + "/sq_" + std::to_string(getpid()), why;
            if (!test::asOtherUser([&] { return c.plant(taken, victim); }, &why)) return 3;
            if (ZDiagPkgInit("sq") != 0) return 4;
            if (ZDiagLog(DIAG_COMP_DIAG, 1, "squatted") != 0) return 5;
            ZDiagRegisterCallback(DIAG_COMP_DIAG, tellDumpDir, 0);
            DiagDumpRequest request = {0, 0, nullptr};
            if (ZDiagDumpStatus(&request) != 0) return 6;
            char *logDir = ZDiagGetLogDir(DIAG_COMP_DIAG);
            printf("taken=%s\nlogDir=%s\n", taken.c_str(), logDir);
            free(logDir);
            return 0;
        }, {{"ZORVAN_DIAG_LOGDIR", shared + "/"}}, 20);
        ASSERT_TRUE(r.exitedWith(0)) << describe(r);
        size_t at = r.out.find("taken=");
        ASSERT_NE(at, std::string::npos);
        std::string taken = r.out.substr(at + 6, r.out.find('\n', at) - at - 6);
        std::string own;
        for (auto &e : std::filesystem::directory_iterator(shared))
            if (e.path().string().rfind(taken + ".", 0) == 0) own = e.path().string();
        ASSERT_FALSE(own.empty()) << filesBelow(shared) << r.err;
        struct stat st;
        ASSERT_EQ(lstat(own.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, geteuid());
        EXPECT_NE(readFile(own + "/diag.log").find("] squatted\n"), std::string::npos);
        EXPECT_NE(readFile(own + "/dump.log").find("Start of OS-level status dump"), std::string::npos);
        // What the process tells of its directories names the private one:
        // a callback or the host writing there never writes into the taken.
        EXPECT_NE(r.out.find("callback's dumpDir=" + own + "/\n"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find("logDir=" + own + "/\n"), std::string::npos) << r.out;
        EXPECT_NE(readFile(own + "/diag.log").find("is logged in " + own + "/dump.log\n"), std::string::npos);
        EXPECT_EQ(r.out.find("] squatted\n"), std::string::npos) << "not on standard output: " << r.out;
        EXPECT_NE(r.err.find("zdiag: " + taken + " is taken by another user; logs and dumps go to " + own),
                  std::string::npos)
            << r.err;
        EXPECT_EQ(filesBelow(victim), "");
        if (std::filesystem::is_directory(std::filesystem::symlink_status(taken))) {
            EXPECT_EQ(filesBelow(taken), "");
        }
    }
}

}  // namespace
}  // namespace zdiag
