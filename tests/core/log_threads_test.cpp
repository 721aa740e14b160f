// Threads logging one file: through the macro while it rotates, long messages, and the host's own locking idiom.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/diag_state.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

/* Initialises the package with its logs in `dir`/logs/ and the given
** rotation limit; returns the log directory. */
std::string initPackage(const test::TempDir &dir, const char *logSize) {
    test::clearLibraryEnvironment();
    std::string logDir = dir.path() + "/logs/";
    DiagPkgInitArgs args = {"t", "t", logDir.c_str(), dir.path().c_str(), 1, 1};
    EXPECT_EQ(ZDiagPkgInitEx(&args), 0);
    setenv("ZORVAN_DIAG_LOGSIZE", logSize, 1);
    return logDir;
}

TEST(LogThreads, EveryLineIsWholeAndEachThreadsLinesRunWithoutAGap) {
    test::TempDir dir;
    std::string logDir = initPackage(dir, "100000");
    int comp = ZDiagRegisterComponent("Load");
    constexpr int kThreads = 8, kLines = 1500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([=] {
            for (int i = 0; i < kLines; i++) ZDIAG_LOG(comp, 1, "thread=%d line=%d end", t, i);
        });
    for (auto &th : threads) th.join();

    std::string all = test::readFile(logDir + "diag.log.old") + test::readFile(logDir + "diag.log");
    std::istringstream in(all);
    std::map<int, int> last;  // thread -> last line number seen
    std::map<int, int> first;
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '*') continue;
        int t = -1, i = -1;
        size_t at = line.find("] thread=");
        ASSERT_NE(at, std::string::npos) << "not a whole line: " << line;
        ASSERT_EQ(sscanf(line.c_str() + at, "] thread=%d line=%d end", &t, &i), 2) << line;
        ASSERT_EQ(line.substr(line.size() - 4), " end") << line;
        if (last.count(t)) {
            ASSERT_EQ(i, last[t] + 1) << "gap in thread " << t;
        } else {
            first[t] = i;
        }
        last[t] = i;
        lines++;
    }
    // Rotation drops the oldest lines only: a thread found in the two files
    // is found up to its last line.
    EXPECT_GE(last.size(), 1u);
    for (auto &[t, i] : last) EXPECT_EQ(i, kLines - 1) << t;
    EXPECT_GT(lines, 1000);
    EXPECT_LT(lines, kThreads * kLines) << "the file rotated";
}

/* Each thread formats in a buffer of its own: long messages of several
** threads at once come out whole, each with its own text, and cut at the
** size of diagLogPrintf's buffer; that shared buffer is not touched. */
TEST(LogThreads, LongMessagesAreFormattedPerThreadAndCutAsTheSharedBufferCuts) {
    test::TempDir dir;
    std::string logDir = initPackage(dir, "100000000");
    int comp = ZDiagRegisterComponent("Long");
    ZDiagLock();
    char *shared = diagLogPrintf("kept");
    ZDiagUnlock();
    constexpr int kThreads = 4, kLines = 50;
    struct Size {
        int length;
        int expected;  // what is written of it
    } sizes[] = {{500, 500}, {5000, 5000}, {20000, 15999}};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([=] {
            for (int i = 0; i < kLines; i++) {
                const Size &s = sizes[i % 3];
                std::string fill(static_cast<size_t>(s.length), static_cast<char>('a' + t));
                ZDIAG_LOG(comp, 1, "%s", fill.c_str());
            }
        });
    for (auto &th : threads) th.join();
    EXPECT_STREQ(shared, "kept");

    std::istringstream in(test::readFile(logDir + "diag.log"));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
        size_t at = line.find("] ");
        if (line.empty() || line[0] == '*' || at == std::string::npos) continue;
        std::string text = line.substr(at + 2);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos) << "mixed text of two threads";
        size_t n = text.size();
        EXPECT_TRUE(n == 500 || n == 5000 || n == 15999) << n;
        lines++;
    }
    EXPECT_EQ(lines, kThreads * kLines);
}


/* A line past its file's gate needs no lock: it is written while another
** thread holds the library lock, and the host's own idiom (the lock around
** the shared buffer and the line) still keeps every line whole. */
TEST(LogThreads, ALineNeedsNoLockAndTheHostsIdiomStillHolds) {
    test::TempDir dir;
    std::string logDir = initPackage(dir, "100000000");
    int comp = ZDiagRegisterComponent("Idiom");
    ZDIAG_LOG(comp, 1, "opens the file");
    ASSERT_EQ(ZDiagLock(), 0);
    std::atomic<bool> done{false};
    std::thread other([comp, &done] {
        ZDIAG_LOG(comp, 1, "while the lock is held");
        done = true;
    });
    for (int wait = 0; wait < 1000 && !done; wait++) usleep(10000);
    EXPECT_TRUE(done) << "the line waited for the library lock";
    EXPECT_NE(test::readFile(logDir + "diag.log").find("] while the lock is held\n"), std::string::npos);
    ASSERT_EQ(ZDiagUnlock(), 0);
    other.join();

    constexpr int kThreads = 4, kLines = 500;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([=] {
            for (int i = 0; i < kLines; i++) {
                ZDiagLock();
                ZDiagLogEx(comp, 1, "idiom.cpp", 9, diagLogPrintf("idiom=%d line=%d end", t, i));
                ZDiagUnlock();
            }
        });
    for (auto &th : threads) th.join();
    std::map<std::string, int> seen;
    std::istringstream in(test::readFile(logDir + "diag.log"));
    for (std::string line; std::getline(in, line);) {
        size_t at = line.find("] idiom=");
        if (at != std::string::npos) seen[line.substr(at + 2)]++;
    }
    for (int t = 0; t < kThreads; t++)
        for (int i = 0; i < kLines; i++)
            EXPECT_EQ(seen["idiom=" + std::to_string(t) + " line=" + std::to_string(i) + " end"], 1) << t << " " << i;
}

}  // namespace
}  // namespace zdiag
