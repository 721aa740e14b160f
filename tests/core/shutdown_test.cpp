// Shut-down of an initialised package releases every stream, name, suffix and callback node.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "core/diag_state.h"
#include "crash/binding.h"
#include "crash/trace_stream.h"
#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

using test::describe;
using test::runInChild;

DiagCbNode *node(uintptr_t data, DiagCbNode *next = nullptr) {
    DiagCbNode *n = static_cast<DiagCbNode *>(malloc(sizeof(DiagCbNode)));
    *n = DiagCbNode{nullptr, data, next, 0};
    return n;
}

/* Fills the package as registration, logging and callbacks would. Leak
** checking in the sanitizer run tells whether shut-down freed it all. */
TEST(Shutdown, ReleasesEverythingThePackageHolds) {
    test::TempDir dir;
    test::ChildResult r = runInChild([&dir] {
        dsv.pkgInitDone.store(1);
        dsv.numComps = DIAG_NUM_PREDEF + 2;
        gDiagInfo[39].name = strdup("Plugin");
        gDiagInfo[39].nameOwned = 1;
        gDiagInfo[40].name = strdup("Other");
        gDiagInfo[40].nameOwned = 1;
        gDiagInfo[40].logLevel = 3;
        gDiagInfo[1].callbacks = node(1, node(2));
        gDiagInfo[39].callbacks = node(3);
        gDiagInfo[39].logSubDir = strdup("plugin/");
        gDiagInfo[39].logFp = fopen(dir.file("own.log").c_str(), "a");
        dsv.logFp = fopen(dir.file("diag.log").c_str(), "a");
        dsv.procName = strdup("svc");
        dsv.logName = strdup("svc_1");
        diagWinSetLogFd(dsv.logFp);

        ZDiagDllShutdown();

        auto check = [](bool c, const char *what) {
            if (!c) printf("not released: %s\n", what);
            return c;
        };
        bool ok = check(debugLogFp == stderr, "trace stream") && check(pDiagMutex == nullptr, "crash lock") &&
                  check(hImagehlpDll == nullptr, "provider") && check(diagMutex.tag == 0, "lock");
        ok &= dsv.logFp == nullptr && dsv.logDir == nullptr && dsv.crashDir == nullptr &&
                  dsv.procName == nullptr && dsv.logName == nullptr && dsv.pkgInitDone.load() == 0 &&
                  dsv.numComps == DIAG_NUM_PREDEF + 2 && gDiagInfo[40].logLevel == 3 && scratch1 == nullptr;
        for (int id = 0; id < dsv.numComps; id++) {
            const DiagCompInfo &row = gDiagInfo[id];
            ok &= row.logFp == nullptr && row.logSubDir == nullptr && row.callbacks == nullptr;
            ok &= (id < DIAG_NUM_PREDEF) == (row.name != nullptr);
        }
        ok &= strcmp(gDiagInfo[1].name, "Diag") == 0;
        return ok ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

void noop(DiagCbContext *) {}

/* The same through the library's own operations; the process then ends
** normally, so the destructor runs and the leak checker looks at what is
** left. */
TEST(Shutdown, ReleasesWhatTheOperationsMade) {
    test::TempDir dir;
    test::ChildResult r = runInChild([&dir] {
        setenv("ZORVAN_DIAG_ENABLE_COMPDIR", "1", 1);
        std::string logs = dir.path() + "/logs/";
        DiagPkgInitArgs args = {"svc", "svc", logs.c_str(), dir.path().c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 1;
        ZDiagPkgInit("named");
        int a = ZDiagRegisterComponent("Alpha"), b = ZDiagRegisterComponent("Beta");
        ZDiagSetLogDir(a, "alpha");
        ZDiagRegisterCallback(a, noop, 1);
        ZDiagRegisterCallback(a, noop, 2);
        ZDiagRegisterCallback(b, noop, 3);
        ZDiagLog(a, 1, "own file");
        ZDiagLog(b, 1, "shared file");
        DiagDumpRequest request = {0, 0, nullptr};
        ZDiagDumpStatus(&request);
        return 0;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.err.find("LeakSanitizer"), std::string::npos) << r.err;
}

TEST(Shutdown, AfterAFailedStartUpReleasesSilently) {
    test::ChildResult r = runInChild([] {
        gDiagDllInitDone.store(0);
        ZDiagDllShutdown();
        return dsv.logDir == nullptr && dsv.crashDir == nullptr && diagMutex.tag == 0 ? 0 : 1;
    }, {{"ZORVAN_DIAG_DEBUG", "1"}});
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_EQ(r.out, "");
}

TEST(Shutdown, PackageTerminationLeavesAnUninitialisedPackageAlone) {
    dsv.procName = nullptr;
    char *logDir = dsv.logDir;
    diagPkgTerm();
    EXPECT_EQ(dsv.logDir, logDir);
}

/* A thread that logs while the library shuts down, holding the lock as
** threads that log together do, never starts the package again: no second
** log directory appears, and the shut-down does not wait for it. */
TEST(Shutdown, NothingStartsThePackageAgain) {
    test::TempDir dir;
    std::string fallback = dir.path() + "/fallback";
    test::ChildResult r = runInChild(
        [&dir] {
            std::string logs = dir.path() + "/logs/";
            DiagPkgInitArgs args = {"svc", "svc", logs.c_str(), dir.path().c_str(), 1, 1};
            if (ZDiagPkgInitEx(&args) != 0) return 1;
            std::atomic<int> lines{0};
            std::thread logger([&lines] {
                while (ZDiagLock() == 0) {
                    ZDiagLog(DIAG_COMP_DIAG, 1, "still here");
                    ZDiagUnlock();
                    lines++;
                }
            });
            while (lines.load() < 100) std::this_thread::yield();
            ZDiagDllShutdown();
            logger.join();
            int late = ZDiagLog(DIAG_COMP_DIAG, 1, "after");
            return late == DIAG_E_NOINIT && dsv.pkgInitDone.load() == 0 ? 0 : 3;
        },
        {{"ZORVAN_DIAG_ENABLE", "1"}, {"ZORVAN_DIAG_LOGDIR", fallback}});
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_FALSE(test::fileExists(fallback)) << "the package was initialised again";
}

/* True once thread `tid` of this process waits in a futex: blocked on a lock. */
bool waitsOnALock(pid_t tid) {
    std::string call = test::readFile("/proc/self/task/" + std::to_string(tid) + "/syscall");
    return call.rfind(std::to_string(SYS_futex) + " ", 0) == 0;
}

/* Shut-down begins while one thread holds the lock and another waits for
** it: both get through with the lock intact, and only then is it destroyed. */
TEST(Shutdown, DestroysTheLockOnlyAfterTheThreadsAlreadyAtIt) {
    test::ChildResult r = runInChild([] {
        std::atomic<bool> held{false};
        std::atomic<pid_t> waiterTid{0};
        int holderUnlock = 1, waiterLock = 1, waiterUnlock = 1;
        std::thread holder([&] {
            if (ZDiagLock() != 0) return;
            held = true;
            while (gDiagShutDown.load() == 0) std::this_thread::yield();
            // Gives a shut-down that did not wait the time to destroy the lock.
            usleep(100 * 1000);
            holderUnlock = ZDiagUnlock();
        });
        while (!held.load()) std::this_thread::yield();
        std::thread waiter([&] {
            waiterTid = static_cast<pid_t>(syscall(SYS_gettid));
            waiterLock = ZDiagLock();
            waiterUnlock = ZDiagUnlock();
        });
        while (waiterTid.load() == 0 || !waitsOnALock(waiterTid.load())) usleep(1000);
        ZDiagDllShutdown();
        holder.join();
        waiter.join();
        printf("holder unlock %d, waiter lock %d and unlock %d, tag %d\n", holderUnlock, waiterLock, waiterUnlock,
               diagMutex.tag);
        return holderUnlock == 0 && waiterLock == 0 && waiterUnlock == 0 && diagMutex.tag == 0 ? 0 : 1;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

/* A child forked while a thread waits for the lock has no such thread: its
** shut-down destroys the lock without waiting for it. */
TEST(Shutdown, AForkedChildDoesNotWaitForItsParentsThreadsAtTheLock) {
    test::ChildResult r = runInChild([] {
        std::atomic<bool> held{false}, done{false};
        std::atomic<pid_t> waiterTid{0};
        std::thread holder([&] {
            if (ZDiagLock() != 0) return;
            held = true;
            while (!done.load()) usleep(1000);
            ZDiagUnlock();
        });
        while (!held.load()) std::this_thread::yield();
        std::thread waiter([&] {
            waiterTid = static_cast<pid_t>(syscall(SYS_gettid));
            if (ZDiagLock() == 0) ZDiagUnlock();
        });
        while (waiterTid.load() == 0 || !waitsOnALock(waiterTid.load())) usleep(1000);
        pid_t child = fork();
        if (child == 0) {
            ZDiagDllShutdown();
            _exit(diagMutex.tag == 0 ? 0 : 1);
        }
        int status = 0;
        waitpid(child, &status, 0);
        done = true;
        holder.join();
        waiter.join();
        return WIFEXITED(status) ? WEXITSTATUS(status) : 2;
    });
    EXPECT_TRUE(r.exitedWith(0)) << describe(r);
}

}  // namespace
}  // namespace zdiag
