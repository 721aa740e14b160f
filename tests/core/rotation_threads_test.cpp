// Threads logging while the file rotates: sixteen, by the size limit or below the file size limit; one cancelled.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"
#include "zdiag.h"

namespace zdiag {
namespace {

using test::describe;
using test::readFile;
using test::runInChild;

constexpr int kThreads = 16, kLines = 1500;

struct Case {
    const char *name;
    const char *logSize;  // ZORVAN_DIAG_LOGSIZE, null for the default
    long fileSizeLimit;   // RLIMIT_FSIZE, 0 for none
};

// Every file the directory holds that starts with "diag.log".
std::map<std::string, std::string> logFiles(const std::string &dir) {
    std::map<std::string, std::string> files;
    DIR *d = opendir(dir.c_str());
    for (struct dirent *e; d && (e = readdir(d));)
        if (std::string(e->d_name).rfind("diag.log", 0) == 0) files[e->d_name] = readFile(dir + e->d_name);
    if (d) closedir(d);
    return files;
}

class RotationThreads : public ::testing::TestWithParam<Case> {};

/* Every line is in exactly one file, whole; each thread's lines follow one
** another in its order across the files (oldest first); the process lives
** through a file size limit below the rotation limit, and no file reaches it. */
TEST_P(RotationThreads, NoLineIsLostDoubledOrCutAndEachThreadKeepsItsOrder) {
    const Case &c = GetParam();
    test::TempDir dir;
    std::string logDir = dir.path() + "/logs/";
    test::ChildResult r = runInChild([&] {
        test::clearLibraryEnvironment();
        if (c.logSize != nullptr) setenv("ZORVAN_DIAG_LOGSIZE", c.logSize, 1);
        setenv("ZORVAN_DIAG_LOGKEEP", "1000", 1);
        if (c.fileSizeLimit > 0) {
            struct rlimit limit = {static_cast<rlim_t>(c.fileSizeLimit), static_cast<rlim_t>(c.fileSizeLimit)};
            if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 1;
        }
        DiagPkgInitArgs args = {"t", "t", logDir.c_str(), dir.path().c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 2;
        int comp = ZDiagRegisterComponent("Load");
        std::vector<std::thread> threads;
        std::atomic<int> failures{0};
        for (int t = 0; t < kThreads; t++)
            threads.emplace_back([&, t] {
                for (int i = 0; i < kLines; i++)
                    if (ZDiagLogf(comp, 1, "load.cpp", 7, "thread=%d line=%d end", t, i) != 0) failures++;
            });
        for (auto &th : threads) th.join();
        return failures.load() == 0 ? 0 : 3;
    }, {}, 120);
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);

    auto files = logFiles(logDir);
    ASSERT_GT(files.size(), 2u) << "the file rotated";
    // Oldest first: diag.log.old.N down to diag.log.old, then diag.log.
    std::vector<std::string> order;
    for (int i = 1000; i >= 1; i--)
        if (files.count("diag.log.old." + std::to_string(i))) order.push_back("diag.log.old." + std::to_string(i));
    order.push_back("diag.log.old");
    order.push_back("diag.log");
    std::map<int, int> next;  // thread -> the line it must write next
    int lines = 0;
    for (const std::string &name : order) {
        const std::string &text = files[name];
        if (c.fileSizeLimit > 0) {
            EXPECT_LT(static_cast<long>(text.size()), c.fileSizeLimit) << name;
        }
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            if (line.empty() || line[0] == '*') continue;
            size_t at = line.find("] thread=");
            ASSERT_NE(at, std::string::npos) << name << ": not a whole line: " << line;
            int t = -1, i = -1;
            char end[8] = "";
            ASSERT_EQ(sscanf(line.c_str() + at, "] thread=%d line=%d %7s", &t, &i, end), 3) << line;
            ASSERT_STREQ(end, "end") << line;
            ASSERT_EQ(i, next[t]) << name << ": thread " << t << " out of its order, lost or doubled";
            next[t] = i + 1;
            lines++;
        }
    }
    EXPECT_EQ(lines, kThreads * kLines);
}

INSTANTIATE_TEST_SUITE_P(Limits, RotationThreads,
                         ::testing::Values(Case{"BySize", "20000", 0}, Case{"BelowTheFileSizeLimit", nullptr, 65536}),
                         [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

/* A thread with a cancel request pending logs: its line is written, the
** request acts only after the call, and the file rotates on afterwards. A
** cancel taken inside the line's write would leave the file's gate
** counting the thread for ever, and no rotation could shut it again. */
TEST(CancelledThread, WritesItsLineAndTheFileRotatesOnAfterIt) {
    test::TempDir dir;
    std::string logDir = dir.path() + "/logs/";
    test::ChildResult r = runInChild([&] {
        test::clearLibraryEnvironment();
        setenv("ZORVAN_DIAG_LOGSIZE", "4000", 1);
        setenv("ZORVAN_DIAG_LOGKEEP", "1000", 1);
        DiagPkgInitArgs args = {"t", "t", logDir.c_str(), dir.path().c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 2;
        static int comp = ZDiagRegisterComponent("Load");
        // The file is open and its room reserved before the cancelled line.
        ZDiagLogf(comp, 1, "load.cpp", 7, "first line");
        static std::atomic<bool> go{false}, returned{false};
        pthread_t thread;
        auto body = [](void *) -> void * {
            while (!go.load()) sched_yield();
            ZDiagLogf(comp, 1, "load.cpp", 9, "the cancelled thread's line");
            returned = true;
            pthread_testcancel();
            return nullptr;
        };
        if (pthread_create(&thread, nullptr, body, nullptr) != 0) return 3;
        pthread_cancel(thread);
        go = true;
        void *end = nullptr;
        pthread_join(thread, &end);
        if (!returned.load()) return 4;
        for (int i = 0; i < 200; i++) ZDiagLogf(comp, 1, "load.cpp", 11, "after line=%d end", i);
        return 0;
    }, {}, 60);
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    auto files = logFiles(logDir);
    EXPECT_GT(files.size(), 3u) << "the file rotated on";
    int cancelled = 0, after = 0;
    for (const auto &f : files) {
        std::istringstream in(f.second);
        for (std::string line; std::getline(in, line);) {
            if (line.find("] the cancelled thread's line") != std::string::npos) cancelled++;
            if (line.find("] after line=") != std::string::npos) after++;
        }
    }
    EXPECT_EQ(cancelled, 1);
    EXPECT_EQ(after, 200);
}

}  // namespace
}  // namespace zdiag
