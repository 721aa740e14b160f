// Child-process runner of the tests: fork, pipes for both output streams, a time limit.
#include "tests/support/child_process.h"

#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

namespace zdiag::test {
namespace {

void setEnv(const EnvList &env) {
    for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
}

long nowMs() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1000L + ts.tv_nsec / 1000000L;
}

/* Drains both pipes until the child closes them or the time limit passes,
** then reaps the child. A child that outlives its limit is killed. */
ChildResult collect(pid_t pid, int outFd, int errFd, int timeoutSeconds) {
    ChildResult r;
    long deadline = nowMs() + timeoutSeconds * 1000L;
    struct pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
    std::string *sinks[2] = {&r.out, &r.err};
    int open = 2;
    while (open > 0) {
        long left = deadline - nowMs();
        if (left <= 0) {
            r.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        int n = poll(fds, 2, static_cast<int>(left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        for (int i = 0; i < 2; i++) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            char buf[4096];
            ssize_t got = read(fds[i].fd, buf, sizeof buf);
            if (got > 0) {
                sinks[i]->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || errno != EINTR) {
                close(fds[i].fd);
                fds[i].fd = -1;
                open--;
            }
        }
    }
    for (auto &fd : fds)
        if (fd.fd >= 0) close(fd.fd);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        r.exited = true;
        r.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        r.signaled = true;
        r.signal = WTERMSIG(status);
        r.coreDumped = WCOREDUMP(status);
    }
    return r;
}

/* Forks with both output streams of the child on pipes; returns the pid
** (0 in the child) and the parent's ends of the pipes. */
pid_t forkWithPipes(int *outFd, int *errFd) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) abort();
    fflush(stdout);
    fflush(stderr);
    pid_t pid = fork();
    if (pid < 0) abort();
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        close(out[0]);
        close(out[1]);
        close(err[0]);
        close(err[1]);
        return 0;
    }
    close(out[1]);
    close(err[1]);
    *outFd = out[0];
    *errFd = err[0];
    return pid;
}

}  // namespace

ChildResult runInChild(const std::function<int()> &body, const EnvList &env, int timeoutSeconds) {
    int outFd, errFd;
    pid_t pid = forkWithPipes(&outFd, &errFd);
    if (pid == 0) {
        setEnv(env);
        int code = body();
        fflush(nullptr);
        // exit, not _exit: destructors of loaded libraries must run as they
        // would when a real process ends.
        exit(code);
    }
    return collect(pid, outFd, errFd, timeoutSeconds);
}

ChildResult runProgram(const std::vector<std::string> &argv, const EnvList &env, int timeoutSeconds) {
    int outFd, errFd;
    pid_t pid = forkWithPipes(&outFd, &errFd);
    if (pid == 0) {
        setEnv(env);
        std::vector<char *> args;
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    return collect(pid, outFd, errFd, timeoutSeconds);
}

std::string commandOutput(const std::string &command) {
    std::string out;
    FILE *p = popen(command.c_str(), "r");
    if (p == nullptr) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

std::string describe(const ChildResult &r) {
    std::string s;
    if (r.timedOut) s += "timed out; ";
    if (r.exited) s += "exited with " + std::to_string(r.exitCode);
    if (r.signaled) s += "killed by signal " + std::to_string(r.signal);
    s += "\n--- stdout ---\n" + r.out + "\n--- stderr ---\n" + r.err;
    return s;
}

}  // namespace zdiag::test
