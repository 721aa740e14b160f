// The dump signal's handler and the library's dump thread that it wakes.
#include "core/diag_dump_signal.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "core/diag_dump.h"
#include "crash/thread_dumps.h"
#include "platform/fault/fault_handler.h"
#include "platform/fault/signal_names.h"
#include "util/debug_messages.h"
#include "util/env_value.h"

namespace zdiag {
namespace {

// The handler writes a byte into the pipe; the thread reads it. A byte of
// kQuit ends the thread.
constexpr char kDump = 'd', kQuit = 'q';

std::atomic<int> gSignal{0};        // the dump signal, 0 while not in use
std::atomic<int> gWakeFd{-1};       // the pipe's write end
std::atomic<pid_t> gOwner{0};       // the process that started the thread
int gReadFd = -1;                   // the pipe's read end, the thread's alone
pthread_t gThread;
struct sigaction gPreviousAction;   // the signal's action before ours

/* Async-signal-safe: one write that never blocks. A forked child has the
** handler but not the thread: there the signal does nothing. */
void onDumpSignal(int) {
    int saved = errno;
    int fd = gWakeFd.load();
    if (fd >= 0 && getpid() == gOwner.load()) {
        char c = kDump;
        ssize_t ignored = write(fd, &c, 1);
        (void)ignored;
    }
    errno = saved;
}

/* Reads what is waiting without blocking: signals that came during a dump
** make one more dump, not one each. True when told to quit. */
bool drain() {
    struct pollfd p = {gReadFd, POLLIN, 0};
    char buffer[64];
    while (poll(&p, 1, 0) > 0) {
        ssize_t n = read(gReadFd, buffer, sizeof buffer);
        if (n <= 0) return n == 0;
        if (memchr(buffer, kQuit, static_cast<size_t>(n)) != nullptr) return true;
    }
    return false;
}

void *dumpThread(void *) {
    pthread_setname_np(pthread_self(), "zdiag-dump");
    for (;;) {
        char c = 0;
        ssize_t n = read(gReadFd, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == kQuit || drain()) break;
        DiagDumpRequest request = {0, 0, nullptr};
        diagDumpStatusWith(&request, ZDiagWinDumpAllThreads);
    }
    return nullptr;
}

/* The thread takes no signal but the faults: those must reach the fault
** handler (a blocked fault signal ends the process at once). */
bool startThread() {
    sigset_t all, saved;
    sigfillset(&all);
    for (const FaultSignal &fault : gFaultSignals) sigdelset(&all, fault.signal);
    pthread_sigmask(SIG_SETMASK, &all, &saved);
    bool started = pthread_create(&gThread, nullptr, dumpThread, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    return started;
}

/* The action shut-down puts back. A signal the host made a dump must not end
** the process once the library is gone, and the default action of most
** signals does: the default is put back as ignored. */
const struct sigaction &restoredAction() {
    static struct sigaction ignored;
    bool wasDefault = (gPreviousAction.sa_flags & SA_SIGINFO) == 0 && gPreviousAction.sa_handler == SIG_DFL;
    if (!wasDefault) return gPreviousAction;
    ignored = gPreviousAction;
    ignored.sa_handler = SIG_IGN;
    return ignored;
}

void closePipe(int fds[2]) {
    close(fds[0]);
    close(fds[1]);
}

}  // namespace

void startDumpSignal() {
    if (gSignal.load() != 0) return;
    const char *text = envValue("ZORVAN_DIAG_DUMP_SIGNAL");
    if (text == nullptr) return;
    int sig = dumpSignalFromText(text);
    if (sig == 0) {
        debugPrintf("ZORVAN_DIAG_DUMP_SIGNAL=%s names no signal the library can take\n", text);
        return;
    }
    if (!diagWinThreadsInit()) {
        debugPrintf("ZORVAN_DIAG_DUMP_SIGNAL: threads cannot be walked; no dump signal\n");
        return;
    }
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    fcntl(fds[1], F_SETFL, O_NONBLOCK);
    gReadFd = fds[0];
    gWakeFd.store(fds[1]);
    gOwner.store(getpid());
    if (!startThread()) {
        gWakeFd.store(-1);
        closePipe(fds);
        return;
    }
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = onDumpSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(sig, &sa, &gPreviousAction);
    gSignal.store(sig);
}

/* The thread may be inside a dump: it is given the time that dump can
** take, and left alone if it does not end in it. A forked child shares the
** pipe with its parent but has no thread: it only closes its copies, so that
** the parent's thread goes on and the child's exit does not wait. */
void stopDumpSignal() {
    int sig = gSignal.exchange(0);
    if (sig == 0) return;
    sigaction(sig, &restoredAction(), nullptr);
    int fd = gWakeFd.exchange(-1);
    if (getpid() != gOwner.load()) {
        close(gReadFd);
        gReadFd = -1;
    } else {
        char c = kQuit;
        ssize_t ignored = write(fd, &c, 1);
        (void)ignored;
        struct timespec until;
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += 30;
        if (pthread_timedjoin_np(gThread, nullptr, &until) == 0) {
            close(gReadFd);
            gReadFd = -1;
        }
    }
    close(fd);
    diagWinThreadsTerm();
}

int dumpSignalInUse() { return gSignal.load(); }

}  // namespace zdiag
