// The early drop test of the logging calls: one byte per component, kept in step with its level and the package state.
#ifndef ZDIAG_CORE_DIAG_DROP_H
#define ZDIAG_CORE_DIAG_DROP_H

#include <atomic>

#include "zdiag.h"

namespace zdiag {

/* Per component, how many levels counting down from 3 a logging call drops
** before anything else: 4 at level 0, 3 - level from level 1 on. It reads 0
** (every call takes the full path) for an id not in use, and for every id
** while the package is not initialised, a crash-mode dump routes the lines
** or shut-down has begun, so that the full path answers as it always did.
** Library-internal: reached without the GOT. */
extern std::atomic<unsigned char> gEarlyDrops[DIAG_MAX_COMPS];

/* The component's level drops the message and the call's answer is 0: one
** bounds check, one load and one compare. level ^ 3 is 3 - level for the
** levels 0 to 3 and 4 or more for any other, which is never dropped. */
inline bool diagDroppedEarly(int comp, int level) {
    return __builtin_expect(static_cast<unsigned>(comp) < static_cast<unsigned>(DIAG_MAX_COMPS), 1) &&
           (static_cast<unsigned>(level) ^ 3u) < gEarlyDrops[comp].load(std::memory_order_relaxed);
}

// Sets a component's level and its byte; under the library lock.
void diagStoreLevel(int id, int level);

// A component's byte from its level, once its id is in use; under the lock.
void diagRefreshDrop(int id);

// Every byte from the levels, once the package state may let calls drop
// early again; under the library lock.
void diagRefreshDrops();

/* Every byte 0: for a change of the package state that lets no call drop
** early (dump mode, termination, shut-down), made before this call. Takes
** no lock and only stores, so that the crash path may call it. */
void diagStopEarlyDrops();

}  // namespace zdiag

#endif
