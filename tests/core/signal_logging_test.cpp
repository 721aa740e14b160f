// A signal handler that logs while the thread it interrupted is in the middle of a line.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/time.h>
#include <time.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/clean_env.h"
#include "tests/support/temp_dir.h"
#include "zdiag.h"

namespace zdiag {
namespace {

using test::describe;
using test::runInChild;

int gComp;
volatile sig_atomic_t gHandled;

void logFromHandler(int) {
    ZDiagLogf(gComp, 1, "handler.cpp", 1, "from the handler %d", static_cast<int>(gHandled));
    gHandled = gHandled + 1;
}

/* A timer signal every 20 ms, whose handler logs (the period well below
** the 200 ms a wait for the thread's own lock took, and well above what a
** handler's line takes on a loaded or emulated machine, where a shorter
** one leaves the thread no time between the signals), while the thread
** logs in the host's idiom into a file that rotates often: the thread goes
** on between the signals (a handler that waited for the thread's own lock
** would let it do nothing else), no line is written to a closed stream, and
** the lines of both reach the files. */
TEST(SignalLogging, APeriodicLoggingHandlerLetsItsThreadGoOn) {
    test::TempDir dir;
    std::string logDir = dir.path() + "/logs/";
    test::ChildResult r = runInChild([&] {
        test::clearLibraryEnvironment();
        setenv("ZORVAN_DIAG_LOGSIZE", "100000", 1);
        setenv("ZORVAN_DIAG_LOGKEEP", "1000", 1);
        DiagPkgInitArgs args = {"t", "t", logDir.c_str(), dir.path().c_str(), 1, 1};
        if (ZDiagPkgInitEx(&args) != 0) return 2;
        gComp = ZDiagRegisterComponent("Net");
        struct sigaction sa = {};
        sa.sa_handler = logFromHandler;
        sa.sa_flags = SA_RESTART;
        sigaction(SIGALRM, &sa, nullptr);
        itimerval every = {{0, 20000}, {0, 20000}};
        setitimer(ITIMER_REAL, &every, nullptr);
        time_t end = time(nullptr) + 2;
        long lines = 0;
        // The lock calls themselves are kept from the handler: the mutex's
        // own bookkeeping is not safe to re-enter from a handler that tries it.
        sigset_t alarmOnly;
        sigemptyset(&alarmOnly);
        sigaddset(&alarmOnly, SIGALRM);
        while (time(nullptr) < end) {
            pthread_sigmask(SIG_BLOCK, &alarmOnly, nullptr);
            ZDiagLock();
            pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
            ZDiagLogf(gComp, 1, "idiom.cpp", 2, "idiom line %ld with some text to fill the file", lines++);
            pthread_sigmask(SIG_BLOCK, &alarmOnly, nullptr);
            ZDiagUnlock();
            pthread_sigmask(SIG_UNBLOCK, &alarmOnly, nullptr);
        }
        itimerval off = {};
        setitimer(ITIMER_REAL, &off, nullptr);
        ZDiagLogf(gComp, 1, "idiom.cpp", 3, "the last line after %ld", lines);
        ZDiagPkgTerm();
        return gHandled > 0 ? 0 : 3;
    }, {}, 60);
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    // A handler's line that lands in its thread's own rotation is given up
    // (and said so): the stream it would take may be closed already.
    EXPECT_EQ(r.err.find("Bad file descriptor"), std::string::npos) << r.err;
    std::string logs = test::readFilesStartingWith(logDir, "diag.log");
    EXPECT_NE(logs.find("from the handler"), std::string::npos);
    EXPECT_NE(logs.find("the last line after"), std::string::npos);
}

}  // namespace
}  // namespace zdiag
