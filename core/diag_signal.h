// The crash handler's installation, and a request for it kept until output is enabled.
#ifndef ZDIAG_CORE_DIAG_SIGNAL_H
#define ZDIAG_CORE_DIAG_SIGNAL_H

namespace zdiag {

// Installs the crash handler that ZDiagInitSignalHandler asked for while
// output was disabled (before automatic initialisation, most often), now
// that a package initialisation has enabled it. Does nothing without such a
// request, while output is still disabled, or with
// ZORVAN_DIAG_DEFAULT_HANDLER set. Called outside the library lock.
void diagInstallRequestedHandler();

}  // namespace zdiag

#endif
