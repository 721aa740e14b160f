// zdiag-reporter: started by the library at package initialisation; writes a crash's report from outside.
//   zdiag-reporter HOST_PID    (its socket to the host is descriptor 3)
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "crash/reporter_protocol.h"
#include "tools/reporter/remote_process.h"
#include "tools/reporter/remote_walk.h"
#include "tools/reporter/request.h"
#include "tools/reporter/thread_stops.h"
#include "util/bounded_write.h"
#include "util/control_escape.h"

using namespace zdiag;
using namespace zdiag::reporter;

namespace {

/* One message and the descriptor that came with it (-1 when none, or when
** more came or the message was cut). */
ssize_t receive(int socket, void *buffer, size_t size, int *fd) {
    union {
        char bytes[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control;
    struct iovec part = {buffer, size};
    struct msghdr message = {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control.bytes;
    message.msg_controllen = sizeof control.bytes;
    ssize_t n;
    do n = recvmsg(socket, &message, MSG_CMSG_CLOEXEC);
    while (n < 0 && errno == EINTR);
    *fd = -1;
    // Every descriptor that came is ours to close; one is taken only when it came alone.
    size_t came = 0;
    for (struct cmsghdr *h = CMSG_FIRSTHDR(&message); h != nullptr; h = CMSG_NXTHDR(&message, h)) {
        if (h->cmsg_level != SOL_SOCKET || h->cmsg_type != SCM_RIGHTS || h->cmsg_len < CMSG_LEN(0)) continue;
        size_t count = (h->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (size_t i = 0; i < count; i++, came++) {
            int received;
            memcpy(&received, CMSG_DATA(h) + i * sizeof(int), sizeof received);
            if (came == 0) {
                *fd = received;
            } else {
                close(received);
            }
        }
    }
    if (came > 1 && *fd >= 0) {
        close(*fd);
        *fd = -1;
    }
    // A cut message is refused for want of its descriptor; the reporter stays for the next.
    if ((message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) && *fd >= 0) {
        close(*fd);
        *fd = -1;
    }
    return n;
}

/* The host waits for this with a bound, and one answer always fits an
** empty socket buffer: never waited for. */
void answer(int socket, int status, const std::string &reason) {
    ReporterAnswer a = {kReporterAnswerMagic, status, {}};
    snprintf(a.reason, sizeof a.reason, "%s", reason.c_str());
    send(socket, &a, sizeof a, MSG_NOSIGNAL | MSG_DONTWAIT);
}

/* The report's stream: a pipe or terminal that stalls costs this process
** the bounded writes' budget, then fails its writes, and the host is
** answered in time. */
ssize_t writeBounded(void *cookie, const char *data, size_t size) {
    size_t n = boundedWrite(*static_cast<int *>(cookie), data, size);
    return n == 0 && size != 0 ? -1 : static_cast<ssize_t>(n);
}

FILE *boundedStream(int *fd) {
    cookie_io_functions_t io = {nullptr, writeBounded, nullptr, nullptr};
    return fopencookie(fd, "w", io);
}

/* The faulting thread first, from the fault's context; then every thread
** as the all-thread dump writes them, each stopped where it was. */
void writeReport(FILE *out, const ReporterRequest &request, const CONTEXT &fault,
                 const ThreadStops &stops) {
    fprintf(out, "Written by zdiag-reporter from outside the process, its threads stopped\n\n");
    writeRegisters(out, fault);
    fputc('\n', out);
    writeModules(out);
    writeFrames(out, fault);
    fprintf(out, "\nThreads: %lu, stopped together\n", static_cast<unsigned long>(stops.threads().size()));
    for (const StoppedThread &t : stops.threads()) {
        char shown[3 * 64];  // a name the thread set may hold control characters
        fprintf(out, "\n------ Thread %d [%s] ------\n\n", static_cast<int>(t.tid),
                writtenName(t.name.c_str(), shown, sizeof shown));
        if (t.tid == request.tid) fprintf(out, "(the faulting thread, above)\n");
        else if (t.stopped) writeThreadStack(out, t.context);
        else fprintf(out, "(not stopped within its bound: ended, or held by the kernel)\n");
    }
    fflush(out);
}

/* One crash: false, with the reason, when the in-process report is to run. */
bool report(pid_t host, const ReporterRequest &request, int streamFd, std::string *reason) {
    CONTEXT fault;
    char bytes[sizeof(CONTEXT)];
    if (readRemote(host, request.contextAddress, bytes, sizeof bytes) != sizeof bytes) {
        *reason = std::string("the context cannot be read: ") + strerror(errno);
        return false;
    }
    if (!parseContext(bytes, sizeof bytes, &fault)) {
        *reason = "the context is not a fault's";
        return false;
    }
    RemoteProcess target(host);
    if (!target.loadObjects()) {
        *reason = "the process's mappings cannot be read";
        return false;
    }
    ThreadStops stops(host, request.tid);
    if (!stops.stopAll(reason)) return false;
    attachTarget(&target, (request.flags & kReporterRawMemory) != 0);
    int fd = streamFd;
    FILE *out = boundedStream(&fd);
    if (out == nullptr) {
        *reason = "no stream on the dump file";
        return false;
    }
    writeReport(out, request, fault, stops);
    fclose(out);
    attachTarget(nullptr, false);
    stops.release();
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: zdiag-reporter HOST_PID (started by the library)\n");
        return 2;
    }
    pid_t host = static_cast<pid_t>(atoi(argv[1]));
    if (host <= 0 || getppid() != host) return 2;
    // No directory of the host's stays busy because of this process; a
    // dump stream that is a closed pipe fails its writes, not this process.
    if (chdir("/") != 0) return 2;
    signal(SIGPIPE, SIG_IGN);
    char failure[200] = "";
    bool provider = loadProvider(failure, sizeof failure);
    for (;;) {
        char message[sizeof(ReporterRequest) + 1];
        int fd = -1;
        ssize_t n = receive(kReporterSocketFd, message, sizeof message, &fd);
        if (n <= 0) return 0;  // the host ended or shut down
        ReporterRequest request;
        std::string reason;
        bool done = false;
        if (!parseRequest(message, static_cast<size_t>(n), host, &request) || fd < 0) reason = "a malformed request";
        else if (!provider) reason = std::string("no provider: ") + failure;
        else done = report(host, request, fd, &reason);
        if (fd >= 0) close(fd);
        answer(kReporterSocketFd, done ? 0 : 1, reason);
    }
}
