// Children forked while other threads log and rotate the file.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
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
using test::runInChild;

constexpr int kChildren = 100;

/* Whatever another thread was doing to the file at the fork (a rotation
** between closing the stream and clearing its slot, say), each child's line
** is written whole into a file of the directory. */
TEST(ForkWhileRotating, EveryChildsLineReachesTheLog) {
    test::TempDir dir;
    std::string logDir = dir.path() + "/logs/";
    test::ChildResult r = runInChild([&] {
        test::clearLibraryEnvironment();
        setenv("ZORVAN_DIAG_LOGSIZE", "200000", 1);
        setenv("ZORVAN_DIAG_LOGKEEP", "1000", 1);
        setenv("TZ", "UTC", 1);
        DiagPkgInitArgs args = {"t", "t", logDir.c_str(), dir.path().c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 2;
        int comp = ZDiagRegisterComponent("Net");
        std::atomic<bool> stop{false};
        std::vector<std::thread> threads;
        for (int t = 0; t < 3; t++)
            threads.emplace_back([&, t] {
                for (long i = 0; !stop.load(std::memory_order_relaxed); i++) {
                    if (t == 0) ZDiagLock();
                    ZDiagLogf(comp, 1, "load.cpp", 1, "thread %d line %ld", t, i);
                    if (t == 0) ZDiagUnlock();
                    // Many rotations a second, fewer than the kept files in the run.
                    if ((i & 15) == 0) usleep(20);
                }
            });
        int failed = 0;
        for (int k = 0; k < kChildren; k++) {
            // The child's stamp then comes from the second the forking
            // thread just stamped: a new second's takes libc's time zone
            // lock, which a thread left behind at the fork may hold.
            ZDiagLogf(comp, 1, "fork.cpp", 3, "forking %d", k);
            pid_t pid = fork();
            if (pid == 0) {
                alarm(20);
                _exit(ZDiagLogf(comp, 1, "child.cpp", 2, "child %d", k) == 0 ? 0 : 1);
            }
            int status = 0;
            waitpid(pid, &status, 0);
            if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) failed++;
        }
        stop = true;
        for (auto &th : threads) th.join();
        ZDiagPkgTerm();
        return failed == 0 ? 0 : 3;
    }, {}, 120);
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.err.find("could not be written"), std::string::npos) << r.err;
    std::string logs = test::readFilesStartingWith(logDir, "diag.log");
    for (int k = 0; k < kChildren; k++)
        EXPECT_NE(logs.find("child " + std::to_string(k) + "\n"), std::string::npos) << "child " << k << "\n" << r.out;
}

}  // namespace
}  // namespace zdiag
