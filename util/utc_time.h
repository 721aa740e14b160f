// A time in UTC as text, made without the C library's time functions.
#ifndef ZDIAG_UTIL_UTC_TIME_H
#define ZDIAG_UTIL_UTC_TIME_H

#include <stddef.h>
#include <time.h>

namespace zdiag {

// Writes `now` as "YYYY-MM-DD hh:mm:ss UTC" into `out`, cut to fit and
// zero-terminated; returns the length written. Async-signal-safe: gmtime
// and localtime may take locks and read the time-zone files, this takes
// neither (the proleptic Gregorian calendar, by arithmetic alone).
size_t formatUtcTime(char *out, size_t capacity, time_t now);

}  // namespace zdiag

#endif
