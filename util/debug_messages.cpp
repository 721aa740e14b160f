// Debug messages and the failure report.
#include "util/debug_messages.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>

#include "util/bounded_write.h"
#include "util/env_value.h"

namespace zdiag {

namespace {
std::atomic<bool (*)()> crashThreadTest{nullptr};

bool onCrashThread() {
    bool (*test)() = crashThreadTest.load(std::memory_order_relaxed);
    return test != nullptr && test();
}
}  // namespace

void setCrashThreadTest(bool (*isCrashThread)()) { crashThreadTest.store(isCrashThread, std::memory_order_relaxed); }

bool debugMessagesOn() { return envValue("ZORVAN_DIAG_DEBUG") != nullptr; }

/* The crash thread formats on its stack and writes with write(2):
** standard output's lock may be held by a thread that will not run again. */
void debugPrintf(const char *format, ...) {
    if (!debugMessagesOn()) return;
    va_list args;
    va_start(args, format);
    if (onCrashThread()) {
        char text[1024];
        int n = vsnprintf(text, sizeof text, format, args);
        if (n > 0) boundedWrite(STDOUT_FILENO, text, n < static_cast<int>(sizeof text) ? n : sizeof text - 1);
    } else {
        vfprintf(stdout, format, args);
        fflush(stdout);
    }
    va_end(args);
}

const char *locationText(const char *location) {
    if (location == nullptr) return "*NULL*";
    if (*location == '\0') return "*EMPTY*";
    return location;
}

void reportFailure(int error, const char *location) {
    debugPrintf("error=%d, diag=%s\n", error, locationText(location));
}

}  // namespace zdiag
