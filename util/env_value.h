// The library's one way into the environment, closed in secure-execution processes.
#ifndef ZDIAG_UTIL_ENV_VALUE_H
#define ZDIAG_UTIL_ENV_VALUE_H

namespace zdiag {

// True in a secure-execution process (setuid, setgid, file capabilities:
// the kernel's AT_SECURE): its environment belongs to the user who started
// it, not to the program. Async-signal-safe.
bool secureExecution();

// The value of the variable `name` as getenv gives it, or null when it is
// not set or the process runs in secure execution (as secure_getenv does).
// Every variable the library reads comes through here. Async-signal-safe.
const char *envValue(const char *name);

// The value of `name` read as atol reads it (0 for text that is no number),
// or `fallback` when the variable is not set (or the process runs in secure
// execution). Every call sees the current environment: the calling thread
// remembers where the variable stood and looks it up again only when the
// environment has changed there.
long envLong(const char *name, long fallback);

// For tests: makes secureExecution() answer `secure` from now on.
void overrideSecureExecution(bool secure);

}  // namespace zdiag

#endif
