// Environment values read on every use, cheaply.
#ifndef ZDIAG_UTIL_ENV_VALUE_H
#define ZDIAG_UTIL_ENV_VALUE_H

namespace zdiag {

// The value of `name` read as atol reads it (0 for text that is no number),
// or `fallback` when the variable is not set. Every call sees the current
// environment: the calling thread remembers where the variable stood and
// looks it up again only when the environment has changed there.
long envLong(const char *name, long fallback);

}  // namespace zdiag

#endif
