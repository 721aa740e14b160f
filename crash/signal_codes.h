// Names of fault signals and of their si_code values, for crash reports.
#ifndef ZDIAG_CRASH_SIGNAL_CODES_H
#define ZDIAG_CRASH_SIGNAL_CODES_H

namespace zdiag {

// "SIGSEGV" and the like, for the fault signals; null for another signal.
// Async-signal-safe: a table look-up.
const char *signalName(int signal);

// "SEGV_MAPERR", "SI_TKILL" and the like: the name of si_code for that
// signal; null when it has none here. Async-signal-safe.
const char *signalCodeName(int signal, int code);

}  // namespace zdiag

#endif
