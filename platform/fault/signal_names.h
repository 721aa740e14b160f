// Signals named in the environment: "USR2", "SIGUSR2" or a number.
#ifndef ZDIAG_PLATFORM_SIGNAL_NAMES_H
#define ZDIAG_PLATFORM_SIGNAL_NAMES_H

namespace zdiag {

// The signal `text` names: a name with or without "SIG" in any case
// ("USR2", "sigusr2"), "RTMIN+n" / "RTMAX-n", or a decimal number. 0 when it
// names none, or names a signal that cannot be caught or that the library
// already takes (the fault signals, SIGKILL, SIGSTOP, the thread-walk
// signal).
int dumpSignalFromText(const char *text);

}  // namespace zdiag

#endif
