// Notes on standard error and the ZORVAN_DIAG_STDERR echo.
#include "core/diag_console.h"

#include "util/env_value.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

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
    ssize_t ignored = write(2, text, length);
    (void)ignored;
}

void readStderrEcho() {
    const char *value = envValue("ZORVAN_DIAG_STDERR");
    gEchoOn.store(value != nullptr && atoi(value) != 0, std::memory_order_relaxed);
}

bool stderrEchoOn() { return gEchoOn.load(std::memory_order_relaxed); }

void echoToStderr(const struct iovec *pieces, int count) {
    ssize_t ignored = writev(2, pieces, count);
    (void)ignored;
}

void noteLoggingFellBack(const char *dir) {
    if (gFellBackSaid.exchange(true, std::memory_order_relaxed)) return;
    stderrNote("no log file can be made in %s; log lines go to standard output\n", dir ? dir : "(none)");
}

}  // namespace zdiag
