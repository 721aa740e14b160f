// Library start-up and shut-down, run by the loader as constructor and destructor.
#include <stdlib.h>

#include "core/diag_drop.h"
#include "core/diag_dump_signal.h"
#include "core/diag_fork.h"
#include "core/diag_state.h"
#include "crash/binding.h"
#include "crash/reporter_link.h"
#include "platform/fault/alt_stack.h"
#include "platform/fault/fault_handler.h"
#include "platform/memory/process_memory.h"
#include "platform/process/loader_list.h"
#include "platform/sync/crash_mode.h"
#include "util/debug_messages.h"
#include "util/env_value.h"
#include "util/memory.h"

namespace zdiag {

// How long shut-down waits for threads already on their way into the lock.
constexpr long kLockQuietMs = 5000;

std::atomic<int> gDiagDllInitDone{0};

/* Reports a failed step of start-up and returns its result. */
static int startFailed(int result, const char *location) {
    zdiag::debugPrintf("DiagDllInit Failed (error=%d, diag=%s)\n", result, zdiag::locationText(location));
    return result;
}

/* Whatever a failed start-up did stays until shut-down releases it. */
int ZDiagDllInit() {
    if (gDiagDllInitDone.load(std::memory_order_relaxed) != 0) {
        gDiagDllInitDone.fetch_add(1, std::memory_order_relaxed);
        return 0;
    }
    gDiagShutDown.store(0);
    int rc = ZSemaPkgInit(nullptr);
    if (rc != 0) return startFailed(rc, "ZSemaPkgInit@diag:203");
    rc = ZMutexInit(nullptr, &diagMutex, 1);
    if (rc != 0) return startFailed(rc, "ZMutexInit@diag:207");
    zdiag::nameLock(diagMutex.handle, "diagMutex");
    zdiag::diagInstallForkHandlers();
    dsv.numComps = DIAG_NUM_PREDEF;
    dsv.logDir = static_cast<char *>(zdiag::diagMalloc(kDirBufferSize));
    dsv.crashDir = static_cast<char *>(zdiag::diagMalloc(kDirBufferSize));
    // Without its directory buffers the library stays inert, silently.
    if (dsv.logDir == nullptr || dsv.crashDir == nullptr) return DIAG_E_NOMEM;
    dsv.logDirSize = kDirBufferSize;
    dsv.crashDirSize = kDirBufferSize;
    const char *print = envValue("ZORVAN_DIAG_PRINT");
    dsv.printToStdout = print ? atoi(print) : 0;
    rc = zdiag::diagWinPkgInit();
    if (rc != 0) return startFailed(rc, "diagWinPkgInit@diag:224");
    gDiagDllInitDone.fetch_add(1, std::memory_order_relaxed);
    return 0;
}

/* Runs whether or not start-up succeeded; every step copes with what
** start-up did not do. From its first step on, a fault takes the platform's
** default action and nothing starts the library or the package again. In
** the exit of a crash report nothing is released: the report's thread may
** have gone on without a lock another thread holds, and all is flushed. */
void ZDiagDllShutdown() {
    zdiag::SetUnhandledExceptionFilter(nullptr);
    gDiagShutDown.store(1);
    zdiag::diagStopEarlyDrops();
    if (zdiag::crashModeActive()) return;
    zdiag::stopDumpSignal();
    zdiag::stopReporter();
    diagPkgTerm();
    zdiag::diagWinPkgTerm();
    free(dsv.logDir);
    dsv.logDir = nullptr;
    free(dsv.crashDir);
    dsv.crashDir = nullptr;
    if (diagLockQuiet(kLockQuietMs)) ZMutexDestroy(nullptr, &diagMutex);
}

/* The loader's hooks: the library always loads, also when start-up failed. */
__attribute__((constructor)) void diagDllInit() {
    zdiag::ensureAltStack();
    setCrashThreadTest(isCrashThread);
    setLoaderListReader(readOwnMemoryPrefix);
    ZDiagDllInit();
}

__attribute__((destructor)) void diagDllShutdown() { ZDiagDllShutdown(); }

}  // namespace zdiag
