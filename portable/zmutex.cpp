// Recursive mutexes of the portable layer.
#include "portable/zmutex.h"
#include "portable/zsema_gate.h"

namespace zdiag {

/* Initialises, or re-initialises with a new platform mutex and new flags.
** Storage that carries the tag is trusted; any other storage is cleared. */
int16_t ZMutexInit(ZSemaContext *ctx, ZMutex *mutex, uint16_t flags) {
    int16_t result;
    if (!zdiag::semaImplicitStart(ctx, &result)) return result;
    if (mutex == nullptr) return ZSEMA_FAIL;
    if (mutex->tag != ZMUTEX_TAG) {
        mutex->tag = 0;
        mutex->flags = 0;
        mutex->handle = nullptr;
    }
    mutex->flags = flags;
    if (mutex->handle != nullptr) {
        zdiag::osMutexClose(mutex->handle);
        mutex->handle = nullptr;
    }
    // On failure a re-initialised mutex keeps its tag with no platform mutex,
    // so locks on it fail until it is initialised again.
    if (!zdiag::osMutexCreate(&mutex->os)) return ZSEMA_FAIL;
    mutex->handle = &mutex->os;
    mutex->tag = ZMUTEX_TAG;
    return 0;
}

/* Every later operation fails. The platform mutex itself is left intact:
** the library's lock is destroyed at shut-down while other threads may
** still be between the tag test and the lock, and a glibc mutex holds no
** resource that leaving it would keep. */
int16_t ZMutexDestroy(ZSemaContext *, ZMutex *mutex) {
    int16_t result;
    if (!zdiag::semaObjectUsable(mutex, ZMUTEX_TAG, &result)) return result;
    __atomic_store_n(&mutex->tag, 0, __ATOMIC_RELAXED);
    __atomic_store_n(&mutex->handle, nullptr, __ATOMIC_RELAXED);
    return 0;
}

namespace {
zdiag::OsMutex *handleOf(const ZMutex *mutex) { return __atomic_load_n(&mutex->handle, __ATOMIC_RELAXED); }
}  // namespace

int16_t ZMutexLock(ZSemaContext *, ZMutex *mutex) {
    int16_t result;
    if (!zdiag::semaObjectUsable(mutex, ZMUTEX_TAG, &result)) return result;
    return static_cast<int16_t>(zdiag::_osmutexlock(handleOf(mutex), INFINITE));
}

int16_t ZMutexTryLock(ZSemaContext *, ZMutex *mutex) {
    int16_t result;
    if (!zdiag::semaObjectUsable(mutex, ZMUTEX_TAG, &result)) return result;
    return static_cast<int16_t>(zdiag::_osmutexlock(handleOf(mutex), 0));
}

/* Fails when the calling thread does not hold the mutex. */
int16_t ZMutexUnlock(ZSemaContext *, ZMutex *mutex) {
    int16_t result;
    if (!zdiag::semaObjectUsable(mutex, ZMUTEX_TAG, &result)) return result;
    zdiag::OsMutex *handle = handleOf(mutex);
    if (handle == nullptr) return ZSEMA_FAIL;
    return zdiag::osMutexRelease(handle) ? 0 : ZSEMA_FAIL;
}

/* A mutex whose holder died counts as acquired: the caller holds it now. */
int _osmutexlock(OsMutex *handle, uint32_t ms) {
    if (handle == nullptr) return ZSEMA_FAIL;
    OsWait w = osMutexWait(handle, ms);
    return (w == OsWait::Object0 || w == OsWait::Abandoned) ? 0 : ZSEMA_FAIL;
}

}  // namespace zdiag
