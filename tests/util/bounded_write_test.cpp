// Bounded writes: a stream that takes nothing costs at most the budget, and no descriptor's flags change.
#include "util/bounded_write.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace zdiag {
namespace {

/* Fills the descriptor until it takes not one more byte, then gives back
** its own flags. */
void fill(int fd) {
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    static const char block[4096] = {};
    while (write(fd, block, sizeof block) > 0) {
    }
    while (write(fd, block, 1) > 0) {
    }
    fcntl(fd, F_SETFL, flags);
}

struct Pipe {
    int fd[2] = {-1, -1};
    Pipe() {
        if (pipe(fd) != 0) abort();
    }
    ~Pipe() {
        for (int f : fd)
            if (f >= 0) close(f);
    }
};

const std::string kText(10000, 'x');

TEST(BoundedWrite, AFullPipeTakesNothingAndTheFlagsStay) {
    Pipe p;
    fill(p.fd[1]);
    int flags = fcntl(p.fd[1], F_GETFL);
    errno = 0;
    EXPECT_EQ(boundedWrite(p.fd[1], kText.data(), kText.size()), 0u);
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(fcntl(p.fd[1], F_GETFL), flags);
    // The budget is spent: the next write only tries.
    EXPECT_EQ(boundedWrite(p.fd[1], "y", 1), 0u);
}

/* A pipe with room for one page takes that page whole, never more. */
TEST(BoundedWrite, APipeTakesWhatFitsInPiecesThatDoNotBlock) {
    Pipe p;
    fill(p.fd[1]);
    char page[4096];
    ASSERT_EQ(read(p.fd[0], page, sizeof page), static_cast<ssize_t>(sizeof page));
    EXPECT_EQ(boundedWrite(p.fd[1], kText.data(), kText.size()), sizeof page);
}

TEST(BoundedWrite, APipeThatIsReadTakesEverything) {
    Pipe p;
    EXPECT_EQ(boundedWrite(p.fd[1], kText.data(), 8000), 8000u);
    std::string got(8000, '\0');
    size_t at = 0;
    for (ssize_t n; at < got.size() && (n = read(p.fd[0], &got[at], got.size() - at)) > 0;) at += static_cast<size_t>(n);
    EXPECT_EQ(got, kText.substr(0, 8000));
}

TEST(BoundedWrite, APipeWithoutReaderFailsWithEpipe) {
    signal(SIGPIPE, SIG_IGN);
    Pipe p;
    close(p.fd[0]);
    p.fd[0] = -1;
    errno = 0;
    EXPECT_EQ(boundedWrite(p.fd[1], "z", 1), 0u);
    EXPECT_EQ(errno, EPIPE);
}

/* A pipe its owner made non-blocking, full: no spinning on EAGAIN. */
TEST(BoundedWrite, ANonBlockingFullPipeEndsWithinTheBudget) {
    Pipe p;
    fill(p.fd[1]);
    fcntl(p.fd[1], F_SETFL, fcntl(p.fd[1], F_GETFL) | O_NONBLOCK);
    EXPECT_EQ(boundedWrite(p.fd[1], kText.data(), kText.size()), 0u);
    EXPECT_TRUE(fcntl(p.fd[1], F_GETFL) & O_NONBLOCK);
}

/* The other writer's turn comes between the poll that finds room and the
** write that was to fill it: once armed, this process's next poll that
** finds the pipe writable has the filler process take all of its room
** before it returns. boundedWrite calls poll through here. */
int gFillRequest = -1;  // the filler's command pipe, while armed
int gRacedPipe = -1;

int rawPoll(struct pollfd *fds, nfds_t count, int timeoutMs) {
    struct timespec wait = {timeoutMs / 1000, (timeoutMs % 1000) * 1000000L};
    return static_cast<int>(syscall(SYS_ppoll, fds, count, timeoutMs < 0 ? nullptr : &wait, nullptr, 0));
}

}  // namespace
}  // namespace zdiag

extern "C" int poll(struct pollfd *fds, nfds_t count, int timeoutMs) {
    int n = zdiag::rawPoll(fds, count, timeoutMs);
    if (n > 0 && zdiag::gFillRequest >= 0 && fds[0].fd == zdiag::gRacedPipe && (fds[0].revents & POLLOUT)) {
        (void)!write(zdiag::gFillRequest, "f", 1);
        zdiag::gFillRequest = -1;
        struct pollfd room = {zdiag::gRacedPipe, POLLOUT, 0};
        while (zdiag::rawPoll(&room, 1, 0) != 0) usleep(1000);
    }
    return n;
}

namespace zdiag {
namespace {

/* Such a write must not wait for a reader that never comes; a run that
** hangs is ended by the time limit. Both ways of not waiting: the kernel's
** flag, and a description of the pipe's own. */
class RacedPipe : public ::testing::TestWithParam<bool> {};

TEST_P(RacedPipe, AWriterThatTakesTheRoomFirstDoesNotHoldTheWriteUp) {
    bool ownDescription = GetParam();
    test::ChildResult r = test::runInChild(
        [ownDescription] {
            if (ownDescription) refusePipeNoWaitForTest();
            Pipe p, command;
            pid_t filler = fork();
            if (filler == 0) {
                char c;
                if (read(command.fd[0], &c, 1) != 1) _exit(1);
                fill(p.fd[1]);
                pause();
            }
            gRacedPipe = p.fd[1];
            gFillRequest = command.fd[1];
            errno = 0;
            size_t written = boundedWrite(p.fd[1], kText.data(), 4096);
            int error = errno;
            kill(filler, SIGKILL);
            waitpid(filler, nullptr, 0);
            return written == 0 && error == EAGAIN ? 0 : 3;
        },
        {}, 30);
    EXPECT_TRUE(r.exitedWith(0)) << test::describe(r);
}

INSTANTIATE_TEST_SUITE_P(NoWait, RacedPipe, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool> &info) {
                             return info.param ? "OwnDescription" : "KernelFlag";
                         });

/* A terminal, in pieces that poll finds room for. */
TEST(BoundedWrite, ATerminalTakesEverything) {
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0) GTEST_SKIP() << "no pseudo-terminal";
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    int terminal = open(ptsname(master), O_WRONLY | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    EXPECT_EQ(boundedWrite(terminal, kText.data(), 1000), 1000u);
    std::string got;
    char buffer[1024];
    for (ssize_t n; got.size() < 1000 && (n = read(master, buffer, sizeof buffer)) > 0;) got.append(buffer, n);
    EXPECT_EQ(got, kText.substr(0, 1000));
    close(terminal);
    close(master);
}

TEST(BoundedWrite, AFullSocketTakesNothing) {
    int s[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, s), 0);
    fill(s[0]);
    int flags = fcntl(s[0], F_GETFL);
    EXPECT_LT(boundedWrite(s[0], kText.data(), kText.size()), kText.size());
    EXPECT_EQ(fcntl(s[0], F_GETFL), flags);
    close(s[0]);
    close(s[1]);
}

TEST(BoundedWrite, ARegularFileTakesEverythingInPieces) {
    test::TempDir dir;
    int fd = open(dir.file("f").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    struct iovec pieces[3] = {{const_cast<char *>("one "), 4}, {const_cast<char *>(kText.data()), 2000},
                              {const_cast<char *>("\n"), 1}};
    EXPECT_EQ(boundedWritev(fd, pieces, 3), 2005u);
    close(fd);
    EXPECT_EQ(test::readFile(dir.file("f")), "one " + kText.substr(0, 2000) + "\n");
}

}  // namespace
}  // namespace zdiag
