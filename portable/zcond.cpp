// Condition variables of the portable layer, bound to a ZMutex.
#include "portable/zcond.h"
#include "portable/zsema_gate.h"

namespace zdiag {

/* Binds the condition to `mutex`, initialising the mutex (and then owning it)
** when it is not initialised yet. */
int16_t ZCondInit(ZSemaContext *ctx, ZMutex *mutex, ZCond *cond, uint16_t flags) {
    if (mutex == nullptr || cond == nullptr) return ZSEMA_FAIL;
    int16_t result;
    if (!zdiag::semaImplicitStart(ctx, &result)) return result;
    if (mutex->tag != ZMUTEX_TAG) {
        if (ZMutexInit(ctx, mutex, 0) != 0) return ZSEMA_FAIL;
        flags = static_cast<uint16_t>(flags | ZCOND_OWNMUTEX);
    } else if (flags & ZCOND_NEWMUTEX) {
        return ZSEMA_FAIL;
    }
    if (cond->tag != ZCOND_TAG) {
        cond->tag = 0;
        cond->flags = 0;
        cond->mutex = nullptr;
        cond->event = nullptr;
    }
    cond->mutex = mutex;
    cond->flags = flags;
    if (cond->event != nullptr) {
        zdiag::osEventReset(cond->event);
    } else {
        if (!zdiag::osEventCreate(&cond->eventStorage)) return ZSEMA_FAIL;
        cond->event = &cond->eventStorage;
    }
    cond->tag = ZCOND_TAG;
    return 0;
}

/* Wakes no waiter; destroys the bound mutex when the condition owns it. */
int16_t ZCondDestroy(ZSemaContext *ctx, ZCond *cond) {
    int16_t result;
    if (!zdiag::semaObjectUsable(cond, ZCOND_TAG, &result)) return result;
    cond->tag = 0;
    if (cond->event != nullptr) {
        zdiag::osEventClose(cond->event);
        cond->event = nullptr;
    }
    if (cond->flags & ZCOND_OWNMUTEX) ZMutexDestroy(ctx, cond->mutex);
    return 0;
}

/* Wakes exactly the threads waiting now; a signal nobody waits for is lost. */
int16_t ZCondSignal(ZSemaContext *, ZCond *cond) {
    int16_t result;
    if (!zdiag::semaObjectUsable(cond, ZCOND_TAG, &result)) return result;
    return zdiag::osEventPulse(cond->event) ? 0 : ZSEMA_FAIL;
}

/* The caller holds the bound mutex exactly once. The ticket is drawn while
** the mutex is still held, so a signal given after the caller released it but
** before it blocked still wakes it. */
int16_t ZCondWait(ZSemaContext *ctx, ZCond *cond) {
    int16_t result;
    if (!zdiag::semaObjectUsable(cond, ZCOND_TAG, &result)) return result;
    uint64_t ticket = zdiag::osEventTicket(cond->event);
    ZMutexUnlock(ctx, cond->mutex);
    result = static_cast<int16_t>(zdiag::_oscondwaitx(cond->event, ticket));
    ZMutexLock(ctx, cond->mutex);
    return result;
}

int _oscondwaitx(OsEvent *event, uint64_t ticket) {
    OsWait w = osEventWaitSince(event, ticket);
    return (w == OsWait::Object0 || w == OsWait::Abandoned) ? 0 : ZSEMA_FAIL;
}

}  // namespace zdiag
