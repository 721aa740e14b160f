// Notes on standard error and the ZORVAN_DIAG_STDERR echo.
#include "core/diag_console.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include "platform/sync/crash_mode.h"
#include "util/bounded_write.h"
#include "util/env_value.h"

namespace zdiag {

// Sends the library's notes, echoed lines and finished dumps to standard error through system
// calls rather than a stdio stream. readStderrEcho sets this flag from the environment, and
// callers ask stderrEchoOn before requesting a copy. Each writer first checks isCrashThread: the
// crash thread uses the bounded writes, other threads write directly, after a poll when copying a
// file.
std::atomic<bool> gEchoOn{false};

namespace {
// How long the copy of a dump waits for standard error to take more.
constexpr int kEchoStallMs = 2000;
std::atomic<bool> gFellBackSaid{false};

}  // namespace

void stderrNote(const char *format, ...) {
    char text[1400] = "zdiag: ";
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text + 7, sizeof text - 7, format, args);
    va_end(args);
    if (n < 0) return;
    // vsnprintf returns the length the whole text needs, even when it was cut. After the 7-byte
    // prefix 1,393 bytes remain, one of them for the terminator, so a text of 2,000 characters is
    // sent as 7 + 1,392 = 1,399 bytes, without its ending.
    size_t length = 7 + (static_cast<size_t>(n) < sizeof text - 7 ? static_cast<size_t>(n) : sizeof text - 8);
    if (isCrashThread()) {
        boundedWrite(STDERR_FILENO, text, length);
    } else {
        ssize_t ignored = write(STDERR_FILENO, text, length);
        (void)ignored;
    }
}

void readStderrEcho() {
    const char *value = envValue("ZORVAN_DIAG_STDERR");
    // An unset variable, "0" or text that does not start with a number leaves the echo off.
    gEchoOn.store(value != nullptr && atoi(value) != 0, std::memory_order_relaxed);
}

void echoToStderr(const struct iovec *pieces, int count) {
    if (isCrashThread()) {
        boundedWritev(STDERR_FILENO, pieces, count);
    } else {
        ssize_t ignored = writev(STDERR_FILENO, pieces, count);
        (void)ignored;
    }
}

void echoFileToStderr(const char *path, off_t from) {
    // O_NOFOLLOW refuses a symbolic link as the last part of the path, and O_NONBLOCK keeps the
    // open from waiting on a FIFO.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return;
    struct stat st;
    // What was in the file when asked, not what others append meanwhile.
    off_t end = fstat(fd, &st) == 0 ? st.st_size : from;
    char chunk[4096];
    for (off_t at = from; at < end;) {
        size_t want = static_cast<size_t>(end - at) < sizeof chunk ? static_cast<size_t>(end - at) : sizeof chunk;
        ssize_t n = pread(fd, chunk, want, at);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the file became shorter than the size taken above.
        if (n <= 0) break;
        at += n;
        if (isCrashThread()) {
            if (boundedWrite(STDERR_FILENO, chunk, static_cast<size_t>(n)) < static_cast<size_t>(n)) break;
            continue;
        }
        for (ssize_t done = 0; done < n;) {
            // A reader of standard error that stops reading for this long
            // ends the copy: the dump is in dump.log either way.
            struct pollfd out = {2, POLLOUT, 0};
            // The wait starts afresh for each write, so a slow reader that keeps taking something
            // still gets the whole copy.
            int ready = poll(&out, 1, kEchoStallMs);
            if (ready < 0 && errno == EINTR) continue;
            if (ready <= 0 || (out.revents & POLLOUT) == 0) {
                close(fd);
                return;
            }
            ssize_t w = write(2, chunk + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                close(fd);
                return;
            }
            // A write may take part of the chunk; the next round sends the rest.
            done += w;
        }
    }
    close(fd);
}

void noteLoggingFellBack(const char *dir) {
    // exchange returns the earlier value, so of several threads arriving together one writes the
    // note, and later calls stay silent even for another directory.
    if (gFellBackSaid.exchange(true, std::memory_order_relaxed)) return;
    stderrNote("no log file can be made in %s; log lines go to standard output\n", dir ? dir : "(none)");
}

}  // namespace zdiag
