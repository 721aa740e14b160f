// Per-component log directories below the log directory.
#include <stdlib.h>
#include <string.h>

#include "core/diag_logfile.h"
#include "core/diag_prologue.h"
#include "core/diag_state.h"
#include "util/env_value.h"
#include "util/memory.h"

using namespace zdiag;

/* Does nothing unless the feature is switched on by the environment. */
ZDIAG_API int ZDiagSetLogDir(int id, const char *dir) {
    // This comes before the argument checks, so while the feature is off even a bad id or a null
    // `dir` returns 0.
    if (envValue("ZORVAN_DIAG_ENABLE_COMPDIR") == nullptr) return 0;
    int result;
    if (!zdiag::diagPrologue(DIAG_E_NOINIT, zdiag::OutputTest::No, &result)) return result;
    if (!diagValidId(id) || dir == nullptr || dsv.logDir == nullptr) return DIAG_E_BADARG;
    if (ZMutexLock(nullptr, &diagMutex) != 0) return DIAG_E_LOCK;
    size_t length = strlen(dir);
    // Two bytes more than the text, for the closing slash and the terminator: "net" takes 5 bytes
    // and is stored as "net/".
    char *suffix = static_cast<char *>(zdiag::diagMalloc(length + 2));
    if (suffix == nullptr) {
        result = DIAG_E_NOMEM;
    } else {
        memcpy(suffix, dir, length);
        suffix[length] = '/';
        suffix[length + 1] = '\0';
        // The old suffix is freed only once its replacement exists, so running out of memory
        // leaves the earlier setting in force. The lock keeps ZDiagGetLogDir from copying it
        // meanwhile.
        free(gDiagInfo[id].logSubDir);
        gDiagInfo[id].logSubDir = suffix;
        result = 0;
    }
    if (ZMutexUnlock(nullptr, &diagMutex) != 0) return DIAG_E_LOCK;
    return result;
}

// Returns a new heap string that the caller must free, or null on any failure or when no log
// directory is set.
ZDIAG_API char *ZDiagGetLogDir(int id) {
    int ignored;
    if (!zdiag::diagPrologue(0, zdiag::OutputTest::No, &ignored)) return nullptr;
    if (!diagValidId(id)) return nullptr;
    if (ZMutexLock(nullptr, &diagMutex) != 0) return nullptr;
    char *result = nullptr;
    if (dsv.logDir != nullptr) {
        // Where the files really are, should another user have taken a level.
        char real[zdiag::kLogPathLimit];
        const char *logDir = zdiag::redirectedLogPath(dsv.logDir, real);
        const char *suffix = gDiagInfo[id].logSubDir;
        size_t base = strlen(logDir), extra = suffix ? strlen(suffix) : 0;
        // The parts are joined with no separator added: "/tmp/zd/" and "net/" need 8 + 4 + 1 = 13
        // bytes. Without a suffix the result is the log directory alone.
        result = static_cast<char *>(zdiag::diagMalloc(base + extra + 1));
        if (result != nullptr) {
            memcpy(result, logDir, base);
            if (suffix) memcpy(result + base, suffix, extra);
            result[base + extra] = '\0';
        }
    }
    if (ZMutexUnlock(nullptr, &diagMutex) != 0) {
        free(result);
        return nullptr;
    }
    return result;
}
