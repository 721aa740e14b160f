// The library lock, package termination and ZDiagPkgTerm.
#include <stdlib.h>
#include <time.h>

#include <atomic>

#include "core/diag_components.h"
#include "core/diag_drop.h"
#include "core/diag_line.h"
#include "core/diag_state.h"
#include "core/diag_streams.h"

using namespace zdiag;

namespace {

// Callers of ZDiagLock between their look at shut-down's flag and the lock.
std::atomic<int> gLockCallers{0};

long nowMs() {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

/* Refused once shut-down began; an unlock still releases, so that a
** holder lets shut-down take the lock. The caller is counted before it
** reads the flag, both in one order with shut-down's store of the flag and
** its read of the count: shut-down sees the caller, or the caller the flag. */
ZDIAG_API int ZDiagLock() {
    gLockCallers.fetch_add(1);
    int rc = DIAG_E_FAIL;
    if (gDiagDllInitDone.load(std::memory_order_relaxed) != 0 && gDiagShutDown.load() == 0)
        rc = ZMutexLock(nullptr, &diagMutex);
    gLockCallers.fetch_sub(1);
    return rc;
}

ZDIAG_API int ZDiagUnlock() {
    if (gDiagDllInitDone.load(std::memory_order_relaxed) == 0) return DIAG_E_FAIL;
    return ZMutexUnlock(nullptr, &diagMutex);
}

/* Only lowers the counter: the package stays initialised and usable. */
ZDIAG_API void ZDiagPkgTerm() {
    if (dsv.pkgInitDone.load(std::memory_order_relaxed) != 1) return;
    ZDiagLock();
    gInitCount--;
    ZDiagUnlock();
}

namespace zdiag {

/* Once shut-down's flag is set: waits up to `ms` until no caller of
** ZDiagLock is on its way to the lock and its last holder let it go. False
** when one still is; the lock must then stay, as destroying a mutex that a
** thread waits on or holds is undefined. */
bool diagLockQuiet(long ms) {
    long deadline = nowMs() + ms;
    while (gLockCallers.load() != 0) {
        if (nowMs() >= deadline) return false;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    if (diagMutex.tag != ZMUTEX_TAG || diagMutex.handle == nullptr) return true;
    long left = deadline - nowMs();
    if (_osmutexlock(diagMutex.handle, static_cast<uint32_t>(left > 0 ? left : 0)) != 0) return false;
    ZMutexUnlock(nullptr, &diagMutex);
    return true;
}

/* In a forked child: the threads on their way into the lock stayed behind. */
void diagLockCallersGone() { gLockCallers.store(0); }

template <class T>
static void release(T **text) {
    free(*text);
    *text = nullptr;
}

/* Releases every stream, registered name, directory suffix, callback node
** and text of the package. Levels, numComps and the dump state stay. A lock
** that cannot be taken does not stop it. */
void diagPkgTerm() {
    if (dsv.pkgInitDone.load(std::memory_order_relaxed) == 0) return;
    ZMutexLock(nullptr, &diagMutex);
    // The names go; a later name may take the same address.
    zdiag::renewLineHeads();
    for (int id = 0; id < dsv.numComps; id++) {
        DiagCompInfo &row = gDiagInfo[id];
        zdiag::diagCloseStream(&row.logFp);
        release(&row.logSubDir);
        if (row.nameOwned) {
            zdiag::gWrittenName[id] = nullptr;
            free(const_cast<char *>(row.name));
            row.name = nullptr;
        }
        for (DiagCbNode *node = row.callbacks; node != nullptr;) {
            DiagCbNode *next = node->next;
            free(node);
            node = next;
        }
        row.callbacks = nullptr;
    }
    zdiag::diagCloseStream(&dsv.logFp);
    release(&dsv.logDir);
    release(&dsv.crashDir);
    release(&dsv.procName);
    release(&dsv.logName);
    dsv.pkgInitDone.store(0, std::memory_order_relaxed);
    zdiag::diagStopEarlyDrops();
    ZMutexUnlock(nullptr, &diagMutex);
}

}  // namespace zdiag
