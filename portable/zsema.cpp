// Counting and binary semaphores of the portable layer.
#include <limits.h>

#include "portable/zsema.h"
#include "portable/zsema_gate.h"

namespace zdiag {

/* The count a semaphore of this kind stores for `value`: a binary semaphore
** holds 1 for any positive value and 0 otherwise; a counting one saturates
** instead of wrapping, so a large bump can never turn the count negative. */
static int32_t storedCount(const ZSema *sema, int64_t value) {
    if (sema->flags & ZSEMA_BINARY) return value > 0 ? 1 : 0;
    if (value > INT32_MAX) return INT32_MAX;
    if (value < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(value);
}

int16_t ZSemaInit(ZSemaContext *ctx, ZSema *sema, uint16_t flags, int initialCount) {
    if (sema == nullptr) return ZSEMA_FAIL;
    int16_t result;
    if (!zdiag::semaImplicitStart(ctx, &result)) return result;
    bool reinit = sema->tag == ZSEMA_TAG;
    if (!reinit) {
        sema->tag = 0;
        sema->flags = 0;
        sema->count.store(0, std::memory_order_relaxed);
        sema->waiters.store(0, std::memory_order_relaxed);
        sema->event = nullptr;
    }
    if (flags & ZSEMA_COUNTING) flags = static_cast<uint16_t>(flags & ~ZSEMA_BINARY);
    sema->flags = flags;
    sema->waiters.store(0, std::memory_order_relaxed);
    if (sema->event != nullptr) {
        zdiag::osEventReset(sema->event);
    } else {
        if (!zdiag::osEventCreate(&sema->eventStorage)) return ZSEMA_FAIL;
        sema->event = &sema->eventStorage;
    }
    if (reinit) zdiag::osLockDelete(&sema->lock);
    zdiag::osLockInit(&sema->lock);
    // The event stays unsignalled whatever the count: takers test the count
    // before they wait.
    sema->count.store(storedCount(sema, initialCount), std::memory_order_relaxed);
    sema->tag = ZSEMA_TAG;
    return 0;
}

/* Wakes no blocked taker; destroying a semaphore in use is not supported. */
int16_t ZSemaDestroy(ZSemaContext *, ZSema *sema) {
    int16_t result;
    if (!zdiag::semaObjectUsable(sema, ZSEMA_TAG, &result)) return result;
    sema->tag = 0;
    if (sema->event != nullptr) {
        zdiag::osEventClose(sema->event);
        sema->event = nullptr;
    }
    zdiag::osLockDelete(&sema->lock);
    return 0;
}

/* Blocks while the count is not positive. Every give wakes all takers; each
** tests the count again under the lock, and the losers wait again. */
int16_t ZSemaTake(ZSemaContext *, ZSema *sema) {
    int16_t result;
    if (!zdiag::semaObjectUsable(sema, ZSEMA_TAG, &result)) return result;
    zdiag::osLockEnter(&sema->lock);
    sema->waiters.fetch_add(1, std::memory_order_relaxed);
    while (sema->count.load(std::memory_order_relaxed) <= 0) {
        if (zdiag::_oscondwait(sema->event, &sema->lock) != 0 || sema->tag != ZSEMA_TAG) {
            sema->waiters.fetch_sub(1, std::memory_order_relaxed);
            zdiag::osLockLeave(&sema->lock);
            return ZSEMA_FAIL;
        }
    }
    sema->waiters.fetch_sub(1, std::memory_order_relaxed);
    if (sema->count.fetch_sub(1, std::memory_order_relaxed) - 1 == 0) zdiag::osEventReset(sema->event);
    zdiag::osLockLeave(&sema->lock);
    return 0;
}

int16_t ZSemaTryTake(ZSemaContext *, ZSema *sema) {
    int16_t result;
    if (!zdiag::semaObjectUsable(sema, ZSEMA_TAG, &result)) return result;
    zdiag::osLockEnter(&sema->lock);
    int32_t before = sema->count.load(std::memory_order_relaxed);
    if (before > 0) sema->count.store(before - 1, std::memory_order_relaxed);
    if (sema->count.load(std::memory_order_relaxed) == 0) zdiag::osEventReset(sema->event);
    zdiag::osLockLeave(&sema->lock);
    return before > 0 ? 0 : ZSEMA_FAIL;
}

int16_t ZSemaGive(ZSemaContext *, ZSema *sema) {
    int16_t result;
    if (!zdiag::semaObjectUsable(sema, ZSEMA_TAG, &result)) return result;
    zdiag::osLockEnter(&sema->lock);
    int32_t count = storedCount(sema, int64_t{sema->count.load(std::memory_order_relaxed)} + 1);
    sema->count.store(count, std::memory_order_relaxed);
    result = 0;
    if (count > 0 && !zdiag::osEventSet(sema->event)) result = ZSEMA_FAIL;
    zdiag::osLockLeave(&sema->lock);
    return result;
}

/* Sets the count (absolute) or adds to it. A count that falls to 0 or below
** also resets the event, so that blocked takers sleep instead of spinning. */
int16_t ZSemaModCountAux(ZSemaContext *, ZSema *sema, int value, int absolute) {
    int16_t result;
    if (!zdiag::semaObjectUsable(sema, ZSEMA_TAG, &result)) return result;
    zdiag::osLockEnter(&sema->lock);
    int64_t wanted = absolute ? int64_t{value} : int64_t{sema->count.load(std::memory_order_relaxed)} + value;
    int32_t count = storedCount(sema, wanted);
    sema->count.store(count, std::memory_order_relaxed);
    result = 0;
    if (count > 0) {
        if (!zdiag::osEventSet(sema->event)) result = ZSEMA_FAIL;
    } else {
        zdiag::osEventReset(sema->event);
    }
    zdiag::osLockLeave(&sema->lock);
    return result;
}

int16_t ZSemaBumpCount(ZSemaContext *ctx, ZSema *sema, int amount) {
    return ZSemaModCountAux(ctx, sema, amount, 0);
}

int16_t ZSemaSetCount(ZSemaContext *ctx, ZSema *sema, int value) {
    return ZSemaModCountAux(ctx, sema, value, 1);
}

/* Read without the lock: the answer may be stale by the time it is used. */
int ZSemaCount(ZSemaContext *, ZSema *sema) {
    int16_t ignored;
    if (!zdiag::semaObjectUsable(sema, ZSEMA_TAG, &ignored)) return 0;
    return sema->count.load(std::memory_order_relaxed);
}

int ZSemaHasWaiters(ZSemaContext *, ZSema *sema) {
    int16_t ignored;
    if (!zdiag::semaObjectUsable(sema, ZSEMA_TAG, &ignored)) return 0;
    if ((sema->flags & ZSEMA_WAITERS) == 0) return 0;
    return sema->waiters.load(std::memory_order_relaxed) != 0 ? 1 : 0;
}

/* Leaves `lock` while it waits for the event and holds it again on return. */
int _oscondwait(OsEvent *event, OsLock *lock) {
    OsWait w = osEventWaitReleasing(event, lock);
    return (w == OsWait::Object0 || w == OsWait::Abandoned) ? 0 : ZSEMA_FAIL;
}

}  // namespace zdiag
