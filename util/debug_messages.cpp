// Debug messages and the failure report.
#include "util/debug_messages.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>

namespace zdiag {

bool debugMessagesOn() { return getenv("ZORVAN_DIAG_DEBUG") != nullptr; }

void debugPrintf(const char *format, ...) {
    if (!debugMessagesOn()) return;
    va_list args;
    va_start(args, format);
    vfprintf(stdout, format, args);
    va_end(args);
    fflush(stdout);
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
