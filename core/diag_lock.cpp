// The library lock, package termination and ZDiagPkgTerm.
#include <stdlib.h>

#include "core/diag_state.h"
#include "core/diag_streams.h"

using namespace zdiag;

/* Refused once shut-down began; an unlock still releases, so that a
** holder lets shut-down take the lock. */
ZDIAG_API int ZDiagLock() {
    if (!diagLibraryUp()) return DIAG_E_FAIL;
    return ZMutexLock(nullptr, &diagMutex);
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
    for (int id = 0; id < dsv.numComps; id++) {
        DiagCompInfo &row = gDiagInfo[id];
        zdiag::diagCloseStream(&row.logFp);
        release(&row.logSubDir);
        if (row.nameOwned) {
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
    ZMutexUnlock(nullptr, &diagMutex);
}

}  // namespace zdiag
