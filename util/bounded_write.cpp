// Writes on the crash path that a stalled reader cannot hold up for long.
#include "util/bounded_write.h"

#include <errno.h>
#include <limits.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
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

}  // namespace

/* A pipe that poll(2) finds writable has a free buffer of a page, which
** takes a write of up to PIPE_BUF bytes whole: such a write does not block. */
size_t boundedWrite(int fd, const void *data, size_t length) {
    const char *bytes = static_cast<const char *>(data);
    Kind kind = kindOf(fd);
    size_t done = 0;
    while (done < length) {
        size_t piece = length - done;
        ssize_t n;
        if (kind == Kind::File) {
            n = write(fd, bytes + done, piece);
        } else if (kind == Kind::Socket) {
            n = send(fd, bytes + done, piece, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else {
            if (!waitWritable(fd)) return done;
            size_t most = kind == Kind::Pipe ? PIPE_BUF : kDevicePiece;
            n = write(fd, bytes + done, piece < most ? piece : most);
        }
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        // A socket that is full, or a stream its owner made non-blocking.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (budgetSpent() || !waitWritable(fd)) return done;
            continue;
        }
        if (n == 0) errno = EIO;
        return done;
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
