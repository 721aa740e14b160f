// The library's messages about itself, on standard output while ZORVAN_DIAG_DEBUG is set.
#ifndef ZDIAG_UTIL_DEBUG_MESSAGES_H
#define ZDIAG_UTIL_DEBUG_MESSAGES_H

namespace zdiag {

// True while ZORVAN_DIAG_DEBUG is set; read afresh at every message.
bool debugMessagesOn();

// Prints to standard output, and flushes, while debugMessagesOn().
void debugPrintf(const char *format, ...) __attribute__((format(printf, 1, 2)));

// The failure report "error=%d, diag=%s\n", with "*NULL*" and "*EMPTY*" for
// a missing or empty location.
void reportFailure(int error, const char *location);

// Tells the messages which thread writes a crash report: that thread
// writes with write(2), since standard output's lock may be held by a thread
// that will not run again. Until it is told, every thread uses stdio.
void setCrashThreadTest(bool (*isCrashThread)());

// The text a location prints as.
const char *locationText(const char *location);

}  // namespace zdiag

#endif
