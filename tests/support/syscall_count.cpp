// The ptrace loop of the system-call counter: entry stops of one thread between two marks.
#include "tests/support/syscall_count.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace zdiag::test {
namespace {

// No kernel has a call of this number: the mark fails with ENOSYS and
// nothing else in the child can make it.
constexpr long kMark = 0x5a17;

// Null for a number not listed here; describe() then prints the number itself, as "#" and its
// digits.
const char *nameOf(long number) {
    switch (number) {
        case SYS_read: return "read";
        case SYS_write: return "write";
        case SYS_writev: return "writev";
        case SYS_pread64: return "pread64";
        case SYS_openat: return "openat";
        case SYS_close: return "close";
#ifdef SYS_readlink  // the newer processors have readlinkat alone
        case SYS_readlink: return "readlink";
#endif
        case SYS_readlinkat: return "readlinkat";
        case SYS_getpid: return "getpid";
        case SYS_process_vm_readv: return "process_vm_readv";
        case SYS_rt_sigprocmask: return "rt_sigprocmask";
        case SYS_newfstatat: return "newfstatat";
        case SYS_mmap: return "mmap";
        case SYS_munmap: return "munmap";
        default: return nullptr;
    }
}

/* Runs in the child: stops itself for the tracer, then runs the body. */
[[noreturn]] void childSide(const std::function<int()> &body, int timeoutSeconds) {
    // The alarm is set before the body, so a body that hangs ends by SIGALRM, which the tracer's
    // loop hands on like other signals.
    alarm(static_cast<unsigned>(timeoutSeconds));
    if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(120);
    // This stop gives the parent a moment to set its trace options before the body makes its first
    // call.
    raise(SIGSTOP);
    int status = body();
    // _exit does not flush stdio, so what the body printed would be lost without this.
    fflush(nullptr);
    _exit(status);
}

int waitFor(pid_t pid, int *status) {
    int r;
    while ((r = waitpid(pid, status, __WALL)) < 0 && errno == EINTR) {
    }
    return r;
}

}  // namespace

void markSyscalls() { syscall(kMark); }

// The map is ordered by call number, so on x86-64 two reads and one write give "total 3: read 2,
// write 1".
std::string SyscallTally::describe() const {
    std::string text;
    for (const auto &[number, n] : byNumber) {
        if (!text.empty()) text += ", ";
        const char *name = nameOf(number);
        text += (name ? std::string(name) : "#" + std::to_string(number)) + " " + std::to_string(n);
    }
    return "total " + std::to_string(total) + ": " + text;
}

SyscallTally countSyscalls(const std::function<int()> &body, int timeoutSeconds) {
    SyscallTally tally;
    // Output still buffered here would be copied by the fork and written twice, since the child
    // flushes too.
    fflush(nullptr);
    pid_t pid = fork();
    if (pid < 0) {
        tally.failure = "fork failed";
        return tally;
    }
    if (pid == 0) childSide(body, timeoutSeconds);

    int status = 0;
    if (waitFor(pid, &status) < 0 || !WIFSTOPPED(status)) {
        tally.failure = "the child did not stop for the tracer";
        return tally;
    }
    // TRACESYSGOOD sets bit 0x80 in the signal of a system-call stop, which tells it from a real
    // SIGTRAP; EXITKILL ends the child if the tracer dies.
    ptrace(PTRACE_SETOPTIONS, pid, nullptr, reinterpret_cast<void *>(PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL));
    int marks = 0;
    int pass = 0;  // a signal to hand on to the child
    for (;;) {
        // Once the second mark is seen the child is let go, and runs to its end without further
        // stops.
        if (ptrace(marks >= 2 ? PTRACE_DETACH : PTRACE_SYSCALL, pid, nullptr,
                   reinterpret_cast<void *>(static_cast<long>(pass))) != 0)
            break;
        pass = 0;
        if (marks >= 2) {
            waitFor(pid, &status);
            break;
        }
        if (waitFor(pid, &status) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) break;
        int sig = WSTOPSIG(status);
        if (sig != (SIGTRAP | 0x80)) {
            // A signal stop holds the signal back until the next resume delivers it; SIGSTOP is
            // dropped, so the child does not stay stopped.
            pass = sig == SIGSTOP ? 0 : sig;
            continue;
        }
        __ptrace_syscall_info info = {};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, pid, reinterpret_cast<void *>(sizeof info), &info) <= 0) continue;
        // Each call stops at its entry and again at its exit; counting entries alone counts it
        // once.
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        long number = static_cast<long>(info.entry.nr);
        // Mark, read, read, write, mark gives a total of 3: the marks only move the counter from 0
        // to 1 to 2.
        if (number == kMark) {
            marks++;
        } else if (marks == 1) {
            tally.total++;
            tally.byNumber[number]++;
        }
    }
    if (marks < 2) {
        tally.failure = "the child ended before both marks (" + std::to_string(marks) + " seen)";
        // The last status was a stop, so the child still exists: it is killed and reaped before
        // returning.
        if (!WIFEXITED(status) && !WIFSIGNALED(status)) {
            kill(pid, SIGKILL);
            waitFor(pid, &status);
        }
        return tally;
    }
    // Counts from a body that failed stay in the tally, but ok remains false.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        tally.failure = WIFSIGNALED(status) ? "the child was killed by signal " + std::to_string(WTERMSIG(status))
                                            : "the child exited with " + std::to_string(WEXITSTATUS(status));
        return tally;
    }
    tally.ok = true;
    return tally;
}

}  // namespace zdiag::test
