// What a forked child inherits of the library's locks and dump state, made its own.
#include "core/diag_fork.h"

#include <pthread.h>

#include "core/diag_drop.h"
#include "core/diag_state.h"
#include "crash/binding.h"
#include "platform/process/process.h"
#include "platform/sync/crash_mode.h"
#include "platform/sync/os_sync.h"

namespace zdiag {
namespace {

// The thread that forks, as its parent knew it.
pid_t gForkingThread;

void beforeFork() { gForkingThread = static_cast<pid_t>(GetCurrentThreadId()); }

/* Only the forking thread lives in the child: the locks other threads held
** there would stay held for ever, and a dump another thread was writing is
** not the child's. */
void inChild() {
    bool forkerHeldLock = diagMutex.handle != nullptr &&
                          diagMutex.handle->owner.load(std::memory_order_relaxed) == gForkingThread;
    if (diagMutex.handle != nullptr) osMutexAfterFork(diagMutex.handle, gForkingThread);
    if (pDiagMutex != nullptr && pDiagMutex->handle != nullptr) osMutexAfterFork(pDiagMutex->handle, gForkingThread);
    diagLockCallersGone();
    if (!forkerHeldLock) {
        dsv.dumpFp.store(nullptr);
        dsv.dumpMode.store(0);
        diagRefreshDrops();
    }
    resetCrashModeInChild();
}

}  // namespace

/* After the thread-id cache's own handler, which the first id asked for
** installs, so that the child's ids are its own by the time ours runs. */
void diagInstallForkHandlers() {
    GetCurrentThreadId();
    pthread_atfork(beforeFork, nullptr, inChild);
}

}  // namespace zdiag
