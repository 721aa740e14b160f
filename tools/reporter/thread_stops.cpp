// Stops the host's threads with PTRACE_SEIZE and PTRACE_INTERRUPT and reads their registers.
#include "tools/reporter/thread_stops.h"

#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ptrace.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "tools/reporter/stopped_context.h"

namespace zdiag::reporter {
namespace {

// Threads listed at most; and how long all of them together may take to
// stop, well inside the host's wait for the answer.
constexpr size_t kMaxThreads = 4096;
constexpr int kStopWaitMs = 2000;

std::vector<pid_t> listTasks(pid_t pid) {
    std::vector<pid_t> tids;
    char name[64];
    snprintf(name, sizeof name, "/proc/%d/task", static_cast<int>(pid));
    DIR *dir = opendir(name);
    if (dir == nullptr) return tids;
    while (struct dirent *entry = readdir(dir)) {
        char *end = nullptr;
        long tid = strtol(entry->d_name, &end, 10);
        if (tid > 0 && *end == '\0' && tids.size() < kMaxThreads) tids.push_back(static_cast<pid_t>(tid));
    }
    closedir(dir);
    return tids;
}

/* Waits, until `*budgetMs` is used up, for the stop the interrupt asked for. */
bool awaitStop(pid_t tid, int *budgetMs) {
    for (; *budgetMs > 0; --*budgetMs) {
        int status = 0;
        pid_t r = waitpid(tid, &status, __WALL | WNOHANG);
        if (r == tid) return WIFSTOPPED(status);
        if (r < 0 && errno != EINTR) return false;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return false;
}

}  // namespace

std::string threadName(pid_t pid, pid_t tid) {
    char path[96], name[64] = "?";
    snprintf(path, sizeof path, "/proc/%d/task/%d/comm", static_cast<int>(pid), static_cast<int>(tid));
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ssize_t n = read(fd, name, sizeof name - 1);
        close(fd);
        // Only the kernel's line end goes: a line feed within the name is
        // the name's, and is written escaped.
        if (n > 0) {
            name[n] = '\0';
            if (name[n - 1] == '\n') name[n - 1] = '\0';
        }
    }
    return name;
}

bool ThreadStops::stopAll(std::string *reason) {
    for (pid_t tid : listTasks(pid_)) {
        StoppedThread t{tid, threadName(pid_, tid), false, false, {}};
        if (tid != crashTid_) {
            if (ptrace(PTRACE_SEIZE, tid, nullptr, nullptr) == 0) {
                t.seized = true;
            } else if (errno != ESRCH) {
                char text[160];
                snprintf(text, sizeof text, "ptrace of thread %d refused: %s", static_cast<int>(tid), strerror(errno));
                *reason = text;
                release();
                threads_.clear();
                return false;
            }
        }
        threads_.push_back(t);
    }
    // All are interrupted before any is waited for: they stop together.
    for (StoppedThread &t : threads_)
        if (t.seized) ptrace(PTRACE_INTERRUPT, t.tid, nullptr, nullptr);
    int budgetMs = kStopWaitMs;
    for (StoppedThread &t : threads_) {
        if (!t.seized || !awaitStop(t.tid, &budgetMs)) continue;
        user_regs_struct regs;
        struct iovec io = {&regs, sizeof regs};
        if (ptrace(PTRACE_GETREGSET, t.tid, reinterpret_cast<void *>(NT_PRSTATUS), &io) != 0) continue;
        contextFromRegs(regs, &t.context);
        t.stopped = true;
    }
    return true;
}

void ThreadStops::release() {
    for (StoppedThread &t : threads_) {
        if (t.seized) ptrace(PTRACE_DETACH, t.tid, nullptr, nullptr);
        t.seized = false;
        t.stopped = false;
    }
}

}  // namespace zdiag::reporter
