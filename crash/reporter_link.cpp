// Starts zdiag-reporter, keeps its socket, and hands it the crash.
#include "crash/reporter_link.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "crash/dump_stream.h"
#include "crash/memory_dump.h"
#include "crash/reporter_protocol.h"
#include "platform/cpu/cpu_context.h"
#include "platform/loader/provider_path.h"
#include "util/debug_messages.h"
#include "util/env_value.h"

namespace zdiag {
namespace {

constexpr char kReporterFile[] = "zdiag-reporter";

std::atomic<int> gSocket{-1};
// The socket's identity: a host that closes descriptors it does not own
// may have put another socket, with another process behind it, at the number.
dev_t gSocketDev;
ino_t gSocketIno;
std::atomic<pid_t> gPid{0};
pid_t gOwner;       // the process the reporter serves
std::atomic<bool> gWanted{false};  // asked for by the environment
char gNotRunning[160] = "not started";

bool askedFor() {
    const char *value = envValue("ZORVAN_DIAG_REPORTER");
    return value != nullptr && strcmp(value, "1") == 0;
}

bool stillOurSocket(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == gSocketDev && st.st_ino == gSocketIno;
}

/* A forked child does not share its parent's reporter: the socket is
** closed, so that the reporter still sees its host end. */
void inChild() {
    int fd = gSocket.exchange(-1);
    if (fd >= 0 && stillOurSocket(fd)) close(fd);
    gPid.store(0);
    strcpy(gNotRunning, "the process forked; the child has none until it initialises again");
}

void setNotRunning(const char *why, int error) {
    if (error != 0) snprintf(gNotRunning, sizeof gNotRunning, "%s: %s", why, strerror(error));
    else snprintf(gNotRunning, sizeof gNotRunning, "%s", why);
    debugPrintf("Crash reporter not started (%s)\n", gNotRunning);
}

/* The reporter gets its socket as descriptor 3 and nothing else of the
** host: /dev/null for the standard three, no other descriptor, an empty environment, its own process group
** (no terminal signals meant for the host), no blocked signals. */
pid_t spawnReporter(const char *path, int end) {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0) return -1;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return -1;
    }
    posix_spawn_file_actions_adddup2(&actions, end, kReporterSocketFd);
    posix_spawn_file_actions_addclosefrom_np(&actions, kReporterSocketFd + 1);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    char host[24];
    snprintf(host, sizeof host, "%d", static_cast<int>(getpid()));
    char *argv[] = {const_cast<char *>(kReporterFile), host, nullptr};
    char *envp[] = {nullptr};
    pid_t pid = -1;
    int error = posix_spawn(&pid, path, &actions, &attr, argv, envp);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (error != 0) {
        errno = error;
        return -1;
    }
    return pid;
}

/* Ms left until `end`. */
int msLeft(const struct timespec &end) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long ms = (end.tv_sec - now.tv_sec) * 1000LL + (end.tv_nsec - now.tv_nsec) / 1000000;
    return ms < 0 ? 0 : static_cast<int>(ms);
}

/* Sends the request with the stream's descriptor; false when the reporter
** is gone. */
bool sendRequest(int socket, int streamFd, const ReporterRequest &request) {
    struct iovec part = {const_cast<ReporterRequest *>(&request), sizeof request};
    union {
        char bytes[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    memset(&control, 0, sizeof control);
    struct msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    memcpy(CMSG_DATA(header), &streamFd, sizeof streamFd);
    ssize_t n;
    do n = sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof request);
}

enum class Wait { Answered, TimedOut, Gone };

Wait awaitAnswer(int socket, ReporterAnswer *answer) {
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += kReporterAnswerMs / 1000;
    end.tv_nsec += (kReporterAnswerMs % 1000) * 1000000L;
    if (end.tv_nsec >= 1000000000L) {
        end.tv_sec++;
        end.tv_nsec -= 1000000000L;
    }
    for (;;) {
        struct pollfd p = {socket, POLLIN, 0};
        int left = msLeft(end);
        int ready = poll(&p, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready == 0 || (ready < 0 && left == 0)) return Wait::TimedOut;
        if (ready < 0) return Wait::Gone;
        ssize_t n = recv(socket, answer, sizeof *answer, MSG_DONTWAIT);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n != static_cast<ssize_t>(sizeof *answer) || answer->magic != kReporterAnswerMagic) return Wait::Gone;
        answer->reason[sizeof answer->reason - 1] = '\0';
        return Wait::Answered;
    }
}

}  // namespace

void startReporter() {
    static std::atomic<bool> forkHandler{false};
    gWanted = askedFor();
    if (!gWanted) return;
    if (gSocket.load() >= 0 && gOwner == getpid()) return;
    if (!forkHandler.exchange(true)) pthread_atfork(nullptr, nullptr, inChild);
    char path[4096];
    if (!findProviderFile(kReporterFile, path, sizeof path)) {
        setNotRunning("zdiag-reporter not found beside the library", 0);
        return;
    }
    int pair[2];
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
        setNotRunning("no socket pair", errno);
        return;
    }
    // A descriptor already at the reporter's number would keep its close-on-exec.
    if (pair[1] == kReporterSocketFd) {
        int moved = fcntl(pair[1], F_DUPFD_CLOEXEC, kReporterSocketFd + 1);
        close(pair[1]);
        pair[1] = moved;
    }
    pid_t pid = pair[1] >= 0 ? spawnReporter(path, pair[1]) : -1;
    int error = errno;
    if (pair[1] >= 0) close(pair[1]);
    if (pid <= 0) {
        close(pair[0]);
        setNotRunning("cannot start zdiag-reporter", error);
        return;
    }
    // Yama's default scope lets a process trace only its descendants, or
    // the one it names.
    prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid), 0, 0, 0);
    struct stat st;
    if (fstat(pair[0], &st) == 0) {
        gSocketDev = st.st_dev;
        gSocketIno = st.st_ino;
    }
    gOwner = getpid();
    gPid.store(pid);
    gSocket.store(pair[0]);
}

void stopReporter() {
    int fd = gSocket.exchange(-1);
    pid_t pid = gPid.exchange(0);
    if (fd < 0) return;
    // A number the host has reused is the host's to close; the reporter
    // then saw its end when the host closed ours.
    if (stillOurSocket(fd)) close(fd);
    // It ends on the socket's end; a reporter that does not is ended.
    for (int i = 0; i < 200; i++) {
        if (waitpid(pid, nullptr, WNOHANG) != 0) return;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    strcpy(gNotRunning, "ended at shut-down");
}

int reporterPid() { return gSocket.load() >= 0 && gOwner == getpid() ? gPid.load() : 0; }

bool reportFromOutside(FILE *out, const EXCEPTION_POINTERS *exception) {
    if (!gWanted || exception == nullptr || exception->ContextRecord == nullptr) return false;
    int socket = gSocket.load();
    const char *inProcess = "the report is written in-process";
    if (socket < 0 || gOwner != getpid()) {
        fprintf(out, "Crash reporter not running (%s): %s\n", gNotRunning, inProcess);
        fflush(out);
        return false;
    }
    if (!stillOurSocket(socket)) {
        // The request names the context's address and hands over the report: never to a stranger.
        gSocket.store(-1);
        fprintf(out, "Crash reporter not running (its socket was closed by the host): %s\n", inProcess);
        fflush(out);
        return false;
    }
    fflush(out);
    ReporterRequest request = {kReporterRequestMagic,
                               kReporterVersion,
                               static_cast<int32_t>(getpid()),
                               static_cast<int32_t>(gettid()),
                               reinterpret_cast<uint64_t>(exception->ContextRecord),
                               kContextSize,
                               rawMemoryAllowed(out) ? kReporterRawMemory : 0u,
                               0};
    ReporterAnswer answer;
    // The report's stream writes through a cookie: its descriptor is the placeholder's.
    int streamFd = dumpStreamFd(out);
    if (streamFd < 0) {
        fprintf(out, "Crash reporter could not report (the report's stream has no descriptor to hand over): %s\n",
                inProcess);
        fflush(out);
        return false;
    }
    Wait outcome = sendRequest(socket, streamFd, request) ? awaitAnswer(socket, &answer) : Wait::Gone;
    if (outcome == Wait::Answered && answer.status == 0) return true;
    if (outcome == Wait::TimedOut) {
        // Ended, so that it writes nothing more beside the in-process report.
        kill(gPid.load(), SIGKILL);
        fprintf(out, "Crash reporter did not answer within %d ms: %s\n", kReporterAnswerMs, inProcess);
    } else if (outcome == Wait::Gone) {
        fprintf(out, "Crash reporter not running (it has ended): %s\n", inProcess);
    } else {
        fprintf(out, "Crash reporter could not report (%s): %s\n", answer.reason, inProcess);
    }
    fflush(out);
    return false;
}

}  // namespace zdiag
