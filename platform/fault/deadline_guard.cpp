// Per-thread deadline timers, made by raw system calls, that end a guarded step through the fault handler.
#include "platform/fault/deadline_guard.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace zdiag {
namespace {

// The timers' mark: its address travels in the signal's value.
const char gDeadlineMark = 0;

// The calling thread's timer (the kernel's id plus one; 0 until made), the
// guard it is armed for, and whether the last step ran late. Initial-exec,
// so that the fault handler reads them without the dynamic loader's help.
__thread int tTimer __attribute__((tls_model("initial-exec")));
__thread GuardFrame *tArmed __attribute__((tls_model("initial-exec")));
__thread bool tLate __attribute__((tls_model("initial-exec")));

bool setTimer(unsigned milliseconds) {
    struct itimerspec when = {};
    when.it_value.tv_sec = static_cast<time_t>(milliseconds / 1000);
    when.it_value.tv_nsec = static_cast<long>(milliseconds % 1000) * 1000 * 1000;
    return syscall(SYS_timer_settime, tTimer - 1, 0, &when, nullptr) == 0;
}

bool makeTimer() {
    if (tTimer != 0) return true;
    struct sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = SIGSEGV;
    event.sigev_value.sival_ptr = const_cast<char *>(&gDeadlineMark);
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    int id = -1;
    if (syscall(SYS_timer_create, CLOCK_MONOTONIC, &event, &id) != 0) return false;
    tTimer = id + 1;
    return true;
}

/* The arming goes first, so that a signal that comes after the disarming
** finds nothing armed. */
void disarm() {
    tArmed = nullptr;
    if (tTimer != 0) setTimer(0);
}

struct Step {
    void (*fn)(void *);
    void *arg;
    unsigned milliseconds;
};

void runStep(void *data) {
    Step *step = static_cast<Step *>(data);
    if (makeTimer()) {
        tArmed = innermostGuard();
        if (!setTimer(step->milliseconds)) tArmed = nullptr;
    }
    step->fn(step->arg);
    disarm();
}

/* The guard is still one of the thread's: the step has not ended. */
bool live(const GuardFrame *guard) {
    for (const GuardFrame *g = innermostGuard(); g != nullptr; g = g->outer)
        if (g == guard) return true;
    return false;
}

}  // namespace

GuardResult runGuardedWithin(unsigned milliseconds, void (*fn)(void *), void *arg, bool *late) {
    Step step = {fn, arg, milliseconds};
    tLate = false;
    GuardResult result = runGuarded(runStep, &step);
    disarm();  // a fault ended the step before its end disarmed it
    *late = tLate;
    tLate = false;
    return result;
}

bool isDeadlineSignal(int sig, const siginfo_t *info) {
    return sig == SIGSEGV && info != nullptr && info->si_code == SI_TIMER &&
           info->si_value.sival_ptr == &gDeadlineMark;
}

GuardFrame *takeLateGuard() {
    GuardFrame *guard = tArmed;
    if (guard == nullptr || !live(guard)) return nullptr;
    tArmed = nullptr;
    tLate = true;
    return guard;
}

}  // namespace zdiag
