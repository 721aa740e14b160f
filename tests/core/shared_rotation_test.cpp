// Rotation: the number of rotated files kept, and one diag.log shared by several processes.
#include <gtest/gtest.h>
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"
#include "zdiag.h"

namespace zdiag {
namespace {

using test::readFile;

// Processes of one service: each runs `body` in a process of its own; all
// must end in time (and are killed and fail the test otherwise).
class Processes {
public:
    void start(const std::function<int()> &body) {
        fflush(stdout);
        pid_t pid = fork();
        if (pid == 0) _exit(body());
        pids_.push_back(pid);
    }
    // True when every process exited with 0 within `seconds`.
    bool waitAll(int seconds) {
        bool ok = true;
        time_t deadline = time(nullptr) + seconds;
        for (pid_t pid : pids_) {
            int status = 0;
            while (waitpid(pid, &status, WNOHANG) == 0) {
                if (time(nullptr) > deadline) {
                    kill(pid, SIGKILL);
                    waitpid(pid, &status, 0);
                    ADD_FAILURE() << "process " << pid << " did not end in time";
                    break;
                }
                usleep(10000);
            }
            ok = ok && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        }
        pids_.clear();
        return ok;
    }

private:
    std::vector<pid_t> pids_;
};

// Every log file of the directory, by name.
std::map<std::string, std::string> logFiles(const std::string &dir) {
    std::map<std::string, std::string> files;
    DIR *d = opendir(dir.c_str());
    for (struct dirent *e; d && (e = readdir(d));)
        if (std::string(e->d_name).rfind("diag.log", 0) == 0) files[e->d_name] = readFile(dir + e->d_name);
    if (d) closedir(d);
    return files;
}

// How often each message text ("p1 17") appears in all files together.
std::map<std::string, int> messageCounts(const std::map<std::string, std::string> &files) {
    std::map<std::string, int> counts;
    for (const auto &[name, text] : files) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            size_t at = line.find("] ");
            if (at != std::string::npos && line.find(" [E:") != std::string::npos) counts[line.substr(at + 2)]++;
        }
    }
    return counts;
}

class SharedRotation : public ::testing::Test {
protected:
    test::TempDir dir;
    std::string logDir = dir.path() + "/services/svc/diag/";

    // The data root's directory of services exists; the service's own two
    // levels are made by the first line.
    void SetUp() override { mkdir((dir.path() + "/services").c_str(), 0755); }

    // A process of service "svc": the same diag.log as its siblings.
    int initService(const char *limit, const char *keep) const {
        test::clearLibraryEnvironment();
        setenv("ZORVAN_DIAG_LOGSIZE", limit, 1);
        if (keep != nullptr) setenv("ZORVAN_DIAG_LOGKEEP", keep, 1);
        DiagPkgInitArgs args = {"svc", "svc", logDir.c_str(), dir.path().c_str(), 1, 1};
        return ZDiagPkgInitEx(&args);
    }
};

// ZORVAN_DIAG_LOGKEEP=N keeps N rotated files: diag.log.old the newest,
// then diag.log.old.1 and on; anything but a number from 1 up keeps one.
TEST_F(SharedRotation, KeepsTheAskedNumberOfRotatedFiles) {
    struct Case {
        const char *keep;
        int kept;
    } cases[] = {{nullptr, 1}, {"3", 3}, {"0", 1}, {"many", 1}};
    for (const Case &c : cases) {
        std::string cmd = "rm -rf " + dir.path() + "/services/svc";
        ASSERT_EQ(system(cmd.c_str()), 0);
        Processes p;
        p.start([&] {
            if (initService("1000", c.keep) != 0) return 1;
            for (int n = 0; n < 300; n++)
                if (ZDiagLog(DIAG_COMP_DIAG, 1, diagLogPrintf("line %04d of some length ......", n)) != 0) return 2;
            return 0;
        });
        ASSERT_TRUE(p.waitAll(60)) << (c.keep ? c.keep : "unset");
        auto files = logFiles(logDir);
        EXPECT_EQ(files.size(), static_cast<size_t>(c.kept + 1)) << (c.keep ? c.keep : "unset");
        std::string previous = files["diag.log"];
        for (int i = 0; i < c.kept; i++) {
            std::string name = i == 0 ? "diag.log.old" : "diag.log.old." + std::to_string(i);
            ASSERT_TRUE(files.count(name)) << name;
            const std::string &text = files[name];
            EXPECT_GE(text.size(), 1000u) << name;
            // Each older file ends where the next newer one begins.
            size_t last = text.rfind("] line ");
            size_t first = previous.find("] line ");
            if (first != std::string::npos && last != std::string::npos) {
                EXPECT_LT(std::stoi(text.substr(last + 7, 4)), std::stoi(previous.substr(first + 7, 4))) << name;
            }
            previous = text;
        }
    }
}

// Two processes of one service write many lines into one diag.log: every
// line is in exactly one file, and every file stays near the limit.
TEST_F(SharedRotation, TwoProcessesLoseNoLineAtRotation) {
    const int kLines = 20000;
    const long kLimit = 20000;
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    Processes p;
    for (int k = 1; k <= 2; k++) {
        p.start([&, k] {
            close(go[1]);
            if (initService(std::to_string(kLimit).c_str(), "200") != 0) return 1;
            char byte;
            if (read(go[0], &byte, 1) != 0) return 2;  // both start together
            for (int n = 0; n < kLines; n++)
                if (ZDiagLog(DIAG_COMP_DIAG, 1, diagLogPrintf("p%d %d", k, n)) != 0) return 3;
            return 0;
        });
    }
    close(go[0]);
    close(go[1]);
    ASSERT_TRUE(p.waitAll(120));
    auto files = logFiles(logDir);
    EXPECT_GT(files.size(), 20u) << "rotated many times";
    auto counts = messageCounts(files);
    int missing = 0, doubled = 0;
    for (int k = 1; k <= 2; k++) {
        for (int n = 0; n < kLines; n++) {
            int seen = counts["p" + std::to_string(k) + " " + std::to_string(n)];
            missing += seen == 0;
            doubled += seen > 1;
        }
    }
    EXPECT_EQ(missing, 0);
    EXPECT_EQ(doubled, 0);
    for (const auto &[name, text] : files) {
        if (name == "diag.log") continue;
        EXPECT_GE(static_cast<long>(text.size()), kLimit) << name;
        EXPECT_LE(static_cast<long>(text.size()), kLimit + kLimit / 4) << name;
    }
}

// A process that still writes into a file that another process rotated
// away keeps that file from being removed until it moves on.
TEST_F(SharedRotation, AFileStillBeingWrittenIsNotRemoved) {
    int ready[2], resume[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(resume), 0);
    Processes slow, busy;
    slow.start([&] {
        if (initService("2000", nullptr) != 0) return 1;
        if (ZDiagLog(DIAG_COMP_DIAG, 1, "slow first") != 0) return 2;
        if (write(ready[1], "r", 1) != 1) return 3;
        char byte;
        if (read(resume[0], &byte, 1) != 1) return 4;
        return ZDiagLog(DIAG_COMP_DIAG, 1, "slow second") != 0 ? 5 : 0;
    });
    char byte;
    ASSERT_EQ(read(ready[0], &byte, 1), 1);
    busy.start([&] {
        if (initService("2000", nullptr) != 0) return 1;
        for (int n = 0; n < 400; n++)
            if (ZDiagLog(DIAG_COMP_DIAG, 1, diagLogPrintf("busy %d", n)) != 0) return 2;
        return 0;
    });
    EXPECT_TRUE(busy.waitAll(60));
    auto during = messageCounts(logFiles(logDir));
    EXPECT_EQ(during["slow first"], 1) << "kept while the slow process may still write into it";
    EXPECT_LE(logFiles(logDir).size(), 3u) << "diag.log, diag.log.old and the file in use";
    ASSERT_EQ(write(resume[1], "g", 1), 1);
    EXPECT_TRUE(slow.waitAll(60));
    EXPECT_EQ(messageCounts(logFiles(logDir))["slow second"], 1);
}

}  // namespace
}  // namespace zdiag
