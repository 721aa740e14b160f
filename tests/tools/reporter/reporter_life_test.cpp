// zdiag-reporter beside a host that does not crash: what it gets of the host, and that it ends with it.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <regex.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "crash/reporter_protocol.h"
#include "platform/cpu/context.h"
#include "platform/cpu/cpu_context.h"
#include "platform/cpu/thread_context.h"
#include "platform/process/process.h"

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"
#include "tests/tools/reporter/host_run.h"

namespace zdiag {
namespace {

using test::ChildResult;
using test::describe;
using test::readFile;

/* Nothing of the host's but its socket: an empty environment, /dev/null
** for the standard three. */
TEST(ReporterProcess, GetsNoEnvironmentAndNoDescriptorOfTheHost) {
    test::TempDir dir;
    ChildResult r = runHost(dir, "inspect");
    ASSERT_TRUE(r.exitedWith(0)) << describe(r);
    EXPECT_GT(reporterOf(r.out), 0) << r.out;
    EXPECT_NE(r.out.find("environment bytes 0\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fd 0 /dev/null\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fd 1 /dev/null\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fd 2 /dev/null\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("fd 3 socket\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("/marker\n"), std::string::npos) << r.out;
}

bool goneOrZombie(int pid) {
    if (kill(pid, 0) != 0) return true;
    std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t paren = stat.rfind(')');
    return paren != std::string::npos && stat.compare(paren + 2, 1, "Z") == 0;
}

/* Ends with the host: after shut-down, and after an end without one. */
TEST(ReporterProcess, EndsWithItsHost) {
    for (const char *how : {"inspect", "exit"}) {
        test::TempDir dir;
        ChildResult r = runHost(dir, how);
        ASSERT_TRUE(r.exitedWith(0)) << describe(r);
        int pid = reporterOf(r.out);
        ASSERT_GT(pid, 0) << r.out;
        bool gone = false;
        for (int i = 0; i < 500 && !gone; i++) {
            gone = goneOrZombie(pid);
            if (!gone) usleep(10000);
        }
        EXPECT_TRUE(gone) << how;
    }
}

/* The descriptors of `pid` open on /dev/null: the test sends only those
** (under an emulator the process has descriptors of the emulator's own). */
size_t devNullsOf(pid_t pid) {
    size_t n = 0;
    std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return 0;
    while (struct dirent *e = readdir(d)) {
        char target[64];
        ssize_t length = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
        n += length == 9 && memcmp(target, "/dev/null", 9) == 0;
    }
    closedir(d);
    return n;
}

/* A reporter beside this process, and the requests it is sent: each
** brings `count` descriptors on /dev/null and must be refused. */
class Requests {
public:
    Requests() {
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair_), 0);
        std::string host = std::to_string(getpid());
        pid_ = fork();
        if (pid_ == 0) {
            dup2(pair_[1], kReporterSocketFd);
            execl(ZDIAG_REPORTER, ZDIAG_REPORTER, host.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(pair_[1]);
        // Yama's default scope lets a process trace only its descendants, or the one it names.
        prctl(PR_SET_PTRACER, static_cast<unsigned long>(pid_), 0, 0, 0);
    }
    ~Requests() {
        close(pair_[0]);
        int status = 0;
        waitpid(pid_, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    pid_t pid() const { return pid_; }

    // Refused, and answered: the reporter is still there.
    bool refused(size_t count) {
        ReporterRequest request = {kReporterRequestMagic, kReporterVersion, getpid(), getpid(), 0x1000, 0, 0, 0};
        int fds[3];
        for (size_t i = 0; i < count; i++) fds[i] = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ReporterAnswer a = {};
        return send(request, fds, count, &a) && a.status != 0;
    }

    // A request for a report of this thread from `context` onto `stream`,
    // as a crash handler sends it; empty when the reporter wrote it, else
    // why not.
    std::string reported(const CONTEXT *context, uint32_t flags, int stream) {
        ReporterRequest request = {kReporterRequestMagic,
                                   kReporterVersion,
                                   getpid(),
                                   static_cast<int32_t>(gettid()),
                                   reinterpret_cast<uint64_t>(context),
                                   kContextSize,
                                   flags,
                                   0};
        ReporterAnswer a = {};
        if (!send(request, &stream, 1, &a) || a.magic != kReporterAnswerMagic) return "no answer";
        return a.status == 0 ? "" : std::string(a.reason, strnlen(a.reason, sizeof a.reason));
    }

private:
    bool send(const ReporterRequest &request, const int *fds, size_t count, ReporterAnswer *a) {
        union {
            char bytes[CMSG_SPACE(3 * sizeof(int))];
            struct cmsghdr align;
        } control = {};
        struct iovec part = {const_cast<ReporterRequest *>(&request), sizeof request};
        struct msghdr message = {};
        message.msg_iov = &part;
        message.msg_iovlen = 1;
        message.msg_control = control.bytes;
        message.msg_controllen = CMSG_SPACE(count * sizeof(int));
        struct cmsghdr *h = CMSG_FIRSTHDR(&message);
        h->cmsg_level = SOL_SOCKET;
        h->cmsg_type = SCM_RIGHTS;
        h->cmsg_len = CMSG_LEN(count * sizeof(int));
        memcpy(CMSG_DATA(h), fds, count * sizeof(int));
        bool sent = sendmsg(pair_[0], &message, 0) == static_cast<ssize_t>(sizeof request);
        for (size_t i = 0; i < count; i++) close(fds[i]);
        ssize_t n;
        // The reporter stops this thread while it waits here.
        do n = recv(pair_[0], a, sizeof *a, 0);
        while (n < 0 && errno == EINTR);
        return sent && n == static_cast<ssize_t>(sizeof *a);
    }

    int pair_[2] = {-1, -1};
    pid_t pid_ = -1;
};

/* A request that brings two descriptors is refused, and neither stays open
** in the reporter. */
TEST(ReporterProcess, ClosesEveryDescriptorARequestBrings) {
    Requests r;
    ASSERT_GT(r.pid(), 0);
    ASSERT_TRUE(r.refused(2));
    size_t before = devNullsOf(r.pid());
    EXPECT_TRUE(r.refused(2));
    EXPECT_TRUE(r.refused(2));
    EXPECT_EQ(devNullsOf(r.pid()), before);
}

/* Three descriptors do not fit the reporter's control buffer: the message
** comes cut, is refused, the reporter stays, and what came is closed. */
TEST(ReporterProcess, RefusesACutRequestAndStays) {
    Requests r;
    ASSERT_GT(r.pid(), 0);
    ASSERT_TRUE(r.refused(2));
    size_t before = devNullsOf(r.pid());
    EXPECT_TRUE(r.refused(3));
    EXPECT_TRUE(r.refused(3));
    EXPECT_TRUE(r.refused(2));
    EXPECT_EQ(devNullsOf(r.pid()), before);
}

size_t countOf(const std::string &text, const std::string &what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

bool matches(const std::string &text, const char *pattern) {
    regex_t re;
    EXPECT_EQ(regcomp(&re, pattern, REG_EXTENDED | REG_NEWLINE | REG_NOSUB), 0) << pattern;
    bool found = regexec(&re, text.c_str(), 0, nullptr, 0) == 0;
    regfree(&re);
    return found;
}

/* A request that says raw memory may not go into its stream, as a
** secure-execution host's whose report is not in a private file: every
** thread's registers are the line that says they were left out, every
** stack stretch its heading and that line, and no frame has its argument
** rows, as in-process. The request that allows raw memory has them all. */
TEST(ReporterProcess, LeavesRegisterValuesAndRawMemoryOutWhereTheRequestSaysSo) {
    const char kRegistersLeftOut[] =
        "(register values left out: secure execution, and the report is not in a private file)\n\n";
    const char kRawLeftOut[] = "\n  (raw memory left out: secure execution, and the report is not in a private file)\n";
    const char *kRegisterValue = "^[A-Z][A-Za-z0-9]* = [0-9A-F]{8}";
    const char *kRow = "^([0-9A-F]{16}:  )?[0-9A-F]{8} [0-9A-F]{8} [0-9A-F]{8} [0-9A-F]{8} ";
    for (uint32_t flags : {0u, kReporterRawMemory}) {
        SCOPED_TRACE(flags);
        bool raw = flags != 0;
        Requests r;
        ASSERT_GT(r.pid(), 0);
        test::TempDir dir;
        int stream = open(dir.file("dump.log").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(stream, 0);
        ContextStorage storage;
        storage.get()->ContextFlags = CONTEXT_FULL;
        ASSERT_TRUE(GetThreadContext(GetCurrentThread(), storage.get()));
        ASSERT_EQ(r.reported(storage.get(), flags, stream), "");
        close(stream);
        std::string report = readFile(dir.file("dump.log"));
        ASSERT_NE(report.find("\n  0 .. "), std::string::npos) << report;
        size_t headings = countOf(report, "\nFrame: ");
        ASSERT_GT(headings, 0u) << report;
        EXPECT_EQ(matches(report, kRegisterValue), raw) << report;
        EXPECT_EQ(matches(report, kRow), raw) << report;
        EXPECT_EQ(report.find("\nArguments:\n") != std::string::npos, raw) << report;
        EXPECT_EQ(countOf(report, kRawLeftOut), raw ? 0 : headings) << report;
        // The faulting thread's registers, then each other stopped thread's.
        size_t stopped = countOf(report, "\n------ Thread ") - 1 - countOf(report, "(not stopped within its bound");
        EXPECT_EQ(countOf(report, kRegistersLeftOut), raw ? 0 : 1 + stopped) << report;
    }
}

}  // namespace
}  // namespace zdiag
