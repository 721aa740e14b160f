// zdiag-reporter beside a host that does not crash: what it gets of the host, and that it ends with it.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "crash/reporter_protocol.h"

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
        union {
            char bytes[CMSG_SPACE(sizeof fds)];
            struct cmsghdr align;
        } control = {};
        struct iovec part = {&request, sizeof request};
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
        ReporterAnswer a = {};
        return sent && recv(pair_[0], &a, sizeof a, 0) == static_cast<ssize_t>(sizeof a) && a.status != 0;
    }

private:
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

}  // namespace
}  // namespace zdiag
