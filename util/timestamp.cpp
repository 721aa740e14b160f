// Time stamps with a per-thread cache of the current second.
#include "util/timestamp.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

namespace zdiag {

namespace {

struct CachedSecond {
    time_t second;
    int dashes;
    char text[20];
};

// Per thread, so that no lock is needed; initial-exec so that the first use
// on a thread allocates nothing.
__thread CachedSecond tCache[2] __attribute__((tls_model("initial-exec")));
__thread bool tCacheValid[2] __attribute__((tls_model("initial-exec")));

}  // namespace

int UtilGetTimeStamp(char *buffer, int dashes) {
    if (buffer == nullptr) return -2;
    int form = dashes ? 1 : 0;
    time_t now = time(nullptr);
    CachedSecond &c = tCache[form];
    if (!tCacheValid[form] || c.second != now) {
        struct tm tm;
        if (now == static_cast<time_t>(-1) || localtime_r(&now, &tm) == nullptr) return -2;
        const char *format = form ? "%04d-%02d-%02d-%02d-%02d-%02d" : "%04d-%02d-%02d %02d:%02d:%02d";
        snprintf(c.text, sizeof c.text, format, tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                 tm.tm_sec);
        c.second = now;
        tCacheValid[form] = true;
    }
    memcpy(buffer, c.text, sizeof c.text);
    return 0;
}

}  // namespace zdiag
