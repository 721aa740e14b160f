// The library's fork handlers.
#ifndef ZDIAG_CORE_DIAG_FORK_H
#define ZDIAG_CORE_DIAG_FORK_H

namespace zdiag {

// Installs, once at start-up, the handlers that give a forked child free
// locks (but those its forking thread held) and no dump of its parent's.
void diagInstallForkHandlers();

}  // namespace zdiag

#endif
