// A per-thread POSIX timer, made by raw system calls so that the crash path takes no libc lock.
#include "platform/fault/crash_timer.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zdiag {
namespace {

// The timer's mark: its address travels in the signal's value.
const char gTimerMark = 0;
// The kernel's timer id, -1 until made.
int gTimer = -1;

}  // namespace

bool armCrashTimer(unsigned seconds) {
    if (gTimer < 0) {
        struct sigevent event = {};
        event.sigev_notify = SIGEV_THREAD_ID;
        event.sigev_signo = SIGSEGV;
        event.sigev_value.sival_ptr = const_cast<char *>(&gTimerMark);
        event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
        int id = -1;
        if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &id) != 0) return false;
        gTimer = id;
    }
    struct itimerspec when = {};
    when.it_value.tv_sec = static_cast<time_t>(seconds);
    return syscall(SYS_timer_settime, gTimer, 0, &when, nullptr) == 0;
}

bool isCrashTimerSignal(int sig, const siginfo_t *info) {
    return sig == SIGSEGV && info != nullptr && info->si_code == SI_TIMER &&
           info->si_value.sival_ptr == &gTimerMark;
}

}  // namespace zdiag
