// The component registry and single-component levels.
#include "core/diag_components.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "core/diag_drop.h"
#include "core/diag_prologue.h"
#include "core/diag_state.h"
#include "util/control_escape.h"
#include "util/debug_messages.h"
#include "util/memory.h"

namespace zdiag {

const char *gWrittenName[DIAG_MAX_COMPS];

namespace {

/* The name's copy, and in the same allocation its escaped form when it has
** control characters, so that a line never escapes it again. */
char *copyName(const char *name, const char **written) {
    size_t length = strlen(name);
    size_t plain = firstControl(name, length, Controls::OfName);
    size_t escapes = plain == length ? 0 : escapedLength(name, length, Controls::OfName) + 1;
    char *copy = static_cast<char *>(diagMalloc(length + 1 + escapes));
    *written = nullptr;
    if (copy == nullptr) return nullptr;
    memcpy(copy, name, length + 1);
    if (escapes != 0) {
        escapeControls(name, length, Controls::OfName, copy + length + 1, escapes);
        *written = copy + length + 1;
    }
    return copy;
}

}  // namespace

int getComponent(const char *name) {
    if (ZMutexLock(nullptr, &diagMutex) != 0) return -1;
    int found = -1;
    for (int id = 0; id < dsv.numComps; id++) {
        const char *rowName = gDiagInfo[id].name;
        if (rowName != nullptr && strcasecmp(rowName, name) == 0) {
            found = id;
            break;
        }
    }
    if (ZMutexUnlock(nullptr, &diagMutex) != 0) return -1;
    return found;
}

/* Looks up and adds under one hold of the lock, so that threads registering
** the same new name get the same id. "Invalid" names row 0, which is never a
** valid id: registering it is refused rather than filling the table with
** rows that no lookup would ever find. */
int diagRegister(const char *name) {
    if (ZMutexLock(nullptr, &diagMutex) != 0) return DIAG_NO_COMP;
    int result;
    int id = getComponent(name);
    if (id >= 1) {
        result = id;
    } else if (id == 0) {
        result = DIAG_NO_COMP;
    } else if (dsv.numComps >= DIAG_MAX_COMPS) {
        debugPrintf("Exceeded diag maximum components limit (%d)\n", DIAG_MAX_COMPS);
        result = DIAG_NO_COMP;
    } else {
        int fresh = dsv.numComps;
        const char *written;
        char *copy = copyName(name, &written);
        if (copy == nullptr) {
            result = DIAG_NO_COMP;
        } else {
            DiagCompInfo &row = gDiagInfo[fresh];
            row.name = copy;
            row.nameOwned = 1;
            gWrittenName[fresh] = written;
            diagStoreLevel(fresh, 1);
            dsv.numComps.store(fresh + 1);
            diagRefreshDrop(fresh);
            result = fresh;
        }
    }
    if (ZMutexUnlock(nullptr, &diagMutex) != 0) return DIAG_NO_COMP;
    return result;
}

int diagSetLevel(int id, int level) {
    if (!diagValidId(id) || !diagValidLevel(level)) return DIAG_E_BADARG;
    if (ZMutexLock(nullptr, &diagMutex) != 0) return DIAG_E_LOCK;
    diagStoreLevel(id, level);
    if (level > 1) debugPrintf("Setting logLevel for %s to %s\n", diagWrittenName(id), strLogLevel[level]);
    if (ZMutexUnlock(nullptr, &diagMutex) != 0) return DIAG_E_LOCK;
    return 0;
}

}  // namespace zdiag

using namespace zdiag;

ZDIAG_API int ZDiagRegisterComponent(const char *name) {
    if (name == nullptr) return DIAG_E_BADARG;
    int result;
    if (!diagPrologue(DIAG_NO_COMP, OutputTest::No, &result)) return result;
    return diagRegister(name);
}

ZDIAG_API int ZDiagGetLogLevel(int id) {
    int result;
    if (!zdiag::diagPrologue(0, zdiag::OutputTest::No, &result)) return result;
    if (!diagValidId(id)) return 0;
    return diagLevelOf(id);
}

ZDIAG_API int ZDiagSetLogLevel(int id, int level) {
    int result;
    if (!diagPrologue(DIAG_E_NOINIT, OutputTest::No, &result)) return result;
    return diagSetLevel(id, level);
}
