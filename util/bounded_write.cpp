// Writes on the crash path that a stalled reader cannot hold up for long.
#include "util/bounded_write.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

namespace zdiag {
namespace {

// Milliseconds of waiting left to all bounded writes of the process; at or
// below 0 when spent.
std::atomic<int> gWaitLeftMs{kStreamWaitBudgetMs};

// A terminal is writable (poll) with only a little room; it would block a
// larger write until the rest fits.
constexpr size_t kDevicePiece = 256;

enum class Kind { File, Socket, Pipe, Device };

// Whether the kernel writes to a pipe without waiting when asked to
// (RWF_NOWAIT): 0 not yet known, 1 it does, 2 it refuses the flag.
std::atomic<int> gPipeNoWait{0};

long nowMs() {
    struct timespec t = {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<long>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

/* Waits for `fd` to take bytes, at most what is left of the budget; false
** (EAGAIN) when it did not. A descriptor in error counts as ready: the
** write then says what is wrong. */
bool waitWritable(int fd) {
    for (;;) {
        int left = gWaitLeftMs.load(std::memory_order_relaxed);
        struct pollfd p = {fd, POLLOUT, 0};
        long start = nowMs();
        int n = poll(&p, 1, left > 0 ? left : 0);
        long spent = nowMs() - start;
        if (spent > 0) gWaitLeftMs.fetch_sub(static_cast<int>(spent < left ? spent : left), std::memory_order_relaxed);
        if (n > 0) return true;
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) errno = EAGAIN;
        return false;
    }
}

bool budgetSpent() { return gWaitLeftMs.load(std::memory_order_relaxed) <= 0; }

Kind kindOf(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0) return Kind::Device;
    if (S_ISREG(st.st_mode) || S_ISBLK(st.st_mode)) return Kind::File;
    if (S_ISSOCK(st.st_mode)) return Kind::Socket;
    return S_ISFIFO(st.st_mode) ? Kind::Pipe : Kind::Device;
}

/* A write to a pipe that does not wait, or -1 with EOPNOTSUPP when the
** kernel cannot do that: poll(2) promises room, but another writer can take
** it before the write, which would then wait for a reader that may never
** come. */
ssize_t pipeWriteNoWait(int fd, const char *bytes, size_t length) {
    if (gPipeNoWait.load(std::memory_order_relaxed) != 2) {
        struct iovec piece = {const_cast<char *>(bytes), length};
        ssize_t n = pwritev2(fd, &piece, 1, -1, RWF_NOWAIT);
        if (n >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) {
            gPipeNoWait.store(1, std::memory_order_relaxed);
            return n;
        }
        gPipeNoWait.store(2, std::memory_order_relaxed);
    }
    errno = EOPNOTSUPP;
    return -1;
}

/* An open file description of the pipe of its own, non-blocking, for a
** kernel without RWF_NOWAIT on pipes; -1 when none can be had (no /proc, no
** descriptor left, a FIFO without a reader). */
int openNonBlocking(int fd) {
    static constexpr char kPrefix[] = "/proc/self/fd/";
    char path[sizeof kPrefix + 12];
    memcpy(path, kPrefix, sizeof kPrefix - 1);
    char digits[12];
    int n = 0;
    for (unsigned v = static_cast<unsigned>(fd); n == 0 || v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
    size_t at = sizeof kPrefix - 1;
    while (n > 0) path[at++] = digits[--n];
    path[at] = '\0';
    return open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// A pipe's own description: not tried yet, or none to be had.
constexpr int kOwnNotTried = -1, kOwnNone = -2;

/* A write of a pipe that does not wait where the kernel or /proc allow it;
** else, as before, one that poll found room for. */
ssize_t pipeWrite(int fd, const char *bytes, size_t length, int *own) {
    ssize_t n = pipeWriteNoWait(fd, bytes, length);
    if (n >= 0 || errno != EOPNOTSUPP) return n;
    if (*own == kOwnNotTried) {
        *own = openNonBlocking(fd);
        if (*own < 0) *own = kOwnNone;
    }
    return write(*own >= 0 ? *own : fd, bytes, length);
}

}  // namespace

void refusePipeNoWaitForTest() { gPipeNoWait.store(2, std::memory_order_relaxed); }

/* A pipe that poll(2) finds writable has a free buffer of a page, which
** takes a write of up to PIPE_BUF bytes whole; the write itself does not
** wait, so a writer that fills the pipe in between costs a poll, not the
** rest of the report. */
size_t boundedWrite(int fd, const void *data, size_t length) {
    const char *bytes = static_cast<const char *>(data);
    Kind kind = kindOf(fd);
    int own = kOwnNotTried;
    size_t done = 0;
    while (done < length) {
        size_t piece = length - done;
        ssize_t n;
        if (kind == Kind::File) {
            n = write(fd, bytes + done, piece);
        } else if (kind == Kind::Socket) {
            n = send(fd, bytes + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (kind == Kind::Pipe) {
            if (!waitWritable(fd)) break;
            n = pipeWrite(fd, bytes + done, piece < PIPE_BUF ? piece : PIPE_BUF, &own);
        } else {
            if (!waitWritable(fd)) break;
            n = write(fd, bytes + done, piece < kDevicePiece ? piece : kDevicePiece);
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A socket or pipe that is full, or a stream its owner made non-blocking.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (budgetSpent() || !waitWritable(fd)) break;
            continue;
        }
        if (n == 0) errno = EIO;
        break;
    }
    if (own >= 0) {
        int error = errno;
        close(own);
        errno = error;
    }
    return done;
}

/* A short line goes out in one write, so that other writers' lines do not
** come between its pieces. */
size_t boundedWritev(int fd, const struct iovec *pieces, int count) {
    char gathered[1024];
    size_t length = 0;
    for (int i = 0; i < count && length <= sizeof gathered; i++) length += pieces[i].iov_len;
    if (length <= sizeof gathered) {
        size_t at = 0;
        for (int i = 0; i < count; i++) {
            memcpy(gathered + at, pieces[i].iov_base, pieces[i].iov_len);
            at += pieces[i].iov_len;
        }
        return boundedWrite(fd, gathered, at);
    }
    size_t done = 0;
    for (int i = 0; i < count; i++) {
        size_t n = boundedWrite(fd, pieces[i].iov_base, pieces[i].iov_len);
        done += n;
        if (n < pieces[i].iov_len) break;
    }
    return done;
}

}  // namespace zdiag
