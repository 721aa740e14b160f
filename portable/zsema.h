// Counting and binary semaphores of the portable layer.
#ifndef ZDIAG_PORTABLE_ZSEMA_H
#define ZDIAG_PORTABLE_ZSEMA_H

#include "portable/zsema_pkg.h"

namespace zdiag {

// Semaphore flags.
constexpr uint16_t ZSEMA_WAITERS = 1;   // ZSemaHasWaiters reports waiters
constexpr uint16_t ZSEMA_COUNTING = 2;  // counting; overrides ZSEMA_BINARY
constexpr uint16_t ZSEMA_BINARY = 4;    // the count is clamped to 0 or 1

struct ZSema {
    uint8_t tag;                    // ZSEMA_TAG while initialised
    uint16_t flags;                 // ZSEMA_BINARY is dropped when counting
    std::atomic<int32_t> count;     // changed under lock, read without it
    std::atomic<int16_t> waiters;   // threads inside ZSemaTake
    zdiag::OsLock lock;             // guards count, waiters and event
    zdiag::OsEvent *event;          // manual-reset event, or null
    zdiag::OsEvent eventStorage;    // where event points
};

int16_t ZSemaInit(ZSemaContext *ctx, ZSema *sema, uint16_t flags, int initialCount);
int16_t ZSemaDestroy(ZSemaContext *ctx, ZSema *sema);
int16_t ZSemaTake(ZSemaContext *ctx, ZSema *sema);
int16_t ZSemaTryTake(ZSemaContext *ctx, ZSema *sema);
int16_t ZSemaGive(ZSemaContext *ctx, ZSema *sema);
int ZSemaCount(ZSemaContext *ctx, ZSema *sema);
int16_t ZSemaBumpCount(ZSemaContext *ctx, ZSema *sema, int amount);
int16_t ZSemaSetCount(ZSemaContext *ctx, ZSema *sema, int value);
int16_t ZSemaModCountAux(ZSemaContext *ctx, ZSema *sema, int value, int absolute);
int ZSemaHasWaiters(ZSemaContext *ctx, ZSema *sema);

// The layer's wait on a semaphore's event under its lock.
int _oscondwait(OsEvent *event, OsLock *lock);

}  // namespace zdiag

#endif
