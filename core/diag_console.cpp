// Notes on standard error and the ZORVAN_DIAG_STDERR echo.
#include "core/diag_console.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "platform/sync/crash_mode.h"
#include "util/bounded_write.h"

namespace zdiag {
namespace {

std::atomic<bool> gEchoOn{false};
std::atomic<bool> gFellBackSaid{false};

}  // namespace

void stderrNote(const char *format, ...) {
    char text[1400] = "zdiag: ";
    va_list args;
    va_start(args, format);
    int n = vsnprintf(text + 7, sizeof text - 7, format, args);
    va_end(args);
    if (n < 0) return;
    size_t length = 7 + (static_cast<size_t>(n) < sizeof text - 7 ? static_cast<size_t>(n) : sizeof text - 8);
    if (isCrashThread()) {
        boundedWrite(STDERR_FILENO, text, length);
    } else {
        ssize_t ignored = write(STDERR_FILENO, text, length);
        (void)ignored;
    }
}

void readStderrEcho() {
    const char *value = getenv("ZORVAN_DIAG_STDERR");
    gEchoOn.store(value != nullptr && atoi(value) != 0, std::memory_order_relaxed);
}

bool stderrEchoOn() { return gEchoOn.load(std::memory_order_relaxed); }

void echoToStderr(const struct iovec *pieces, int count) {
    if (isCrashThread()) {
        boundedWritev(STDERR_FILENO, pieces, count);
    } else {
        ssize_t ignored = writev(STDERR_FILENO, pieces, count);
        (void)ignored;
    }
}

void noteLoggingFellBack(const char *dir) {
    if (gFellBackSaid.exchange(true, std::memory_order_relaxed)) return;
    stderrNote("no log file can be made in %s; log lines go to standard output\n", dir ? dir : "(none)");
}

}  // namespace zdiag
