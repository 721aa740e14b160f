// The dump signal: a status dump of every thread when the process receives the signal of ZORVAN_DIAG_DUMP_SIGNAL.
#ifndef ZDIAG_CORE_DIAG_DUMP_SIGNAL_H
#define ZDIAG_CORE_DIAG_DUMP_SIGNAL_H

namespace zdiag {

// Reads ZORVAN_DIAG_DUMP_SIGNAL; when it names a signal, installs its
// handler and starts the library's dump thread, which the handler wakes.
// Called by package initialisation with output enabled; once started, the
// signal and the thread stay until shut-down. Without the variable nothing
// happens (and no thread is made). Called with the library lock held.
void startDumpSignal();

// Puts back the signal's earlier action and ends the dump thread.
void stopDumpSignal();

// The signal in use; 0 while none is.
int dumpSignalInUse();

}  // namespace zdiag

#endif
