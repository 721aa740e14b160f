// The portable synchronisation layer: start flag, mutexes, semaphores and conditions.
//
// Every operation takes an optional caller context first and returns a 16-bit
// result: 0 for success, -2 for failure. Until the layer is started every
// operation but the initialisations reports success and does nothing. Objects
// live in storage that the caller provides, zero-filled before first use.
#ifndef ZDIAG_PORTABLE_ZSEMA_H
#define ZDIAG_PORTABLE_ZSEMA_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "platform/os_sync.h"

namespace zdiag {

// Result of a layer operation that failed.
constexpr int16_t ZSEMA_FAIL = -2;

// Time-out of _osmutexlock that waits until the mutex is held.
constexpr uint32_t INFINITE = zdiag::kOsInfinite;

// Semaphore flags.
constexpr uint16_t ZSEMA_WAITERS = 1;   // ZSemaHasWaiters reports waiters
constexpr uint16_t ZSEMA_COUNTING = 2;  // counting; overrides ZSEMA_BINARY
constexpr uint16_t ZSEMA_BINARY = 4;    // the count is clamped to 0 or 1

// Condition flags.
constexpr uint16_t ZCOND_NEWMUTEX = 1;    // the mutex must not be initialised yet
constexpr uint16_t ZCOND_OWNMUTEX = 0x40; // the condition initialised its mutex

// Tags that mark initialised objects.
constexpr uint8_t ZMUTEX_TAG = 2;
constexpr uint8_t ZSEMA_TAG = 1;
constexpr uint8_t ZCOND_TAG = 3;

// Optional caller context; only syncEnabled is read, and only while the layer
// is not started: 0 there keeps the layer from starting.
struct ZSemaContext {
    int16_t syncEnabled;
};

// 0 until the layer is started, 1 for the rest of the process.
extern std::atomic<int> ZDiagSemaInitDone;

struct ZMutexFields {
    uint8_t tag;               // ZMUTEX_TAG while initialised, 0 after destroy
    uint16_t flags;            // stored, never read
    zdiag::OsMutex *handle;    // the platform mutex, or null
    zdiag::OsMutex os;         // where handle points
};

// Storage for one mutex is 96 bytes, whatever the platform mutex needs.
constexpr size_t ZMUTEX_STORAGE = 96;

struct ZMutex : ZMutexFields {
    unsigned char reserved[ZMUTEX_STORAGE - sizeof(ZMutexFields)];
};

struct ZSema {
    uint8_t tag;                    // ZSEMA_TAG while initialised
    uint16_t flags;                 // ZSEMA_BINARY is dropped when counting
    std::atomic<int32_t> count;     // changed under lock, read without it
    std::atomic<int16_t> waiters;   // threads inside ZSemaTake
    zdiag::OsLock lock;             // guards count, waiters and event
    zdiag::OsEvent *event;          // manual-reset event, or null
    zdiag::OsEvent eventStorage;    // where event points
};

struct ZCond {
    uint8_t tag;                    // ZCOND_TAG while initialised
    uint16_t flags;                 // as given, plus ZCOND_OWNMUTEX
    ZMutex *mutex;                  // the mutex the condition is bound to
    zdiag::OsEvent *event;          // pulsed by ZCondSignal, or null
    zdiag::OsEvent eventStorage;    // where event points
};

int16_t ZSemaPkgInit(ZSemaContext *ctx);
void ZSemaPkgTerm();
void semaPkgCheckSizes(ZSemaContext *ctx);

int16_t ZMutexInit(ZSemaContext *ctx, ZMutex *mutex, uint16_t flags);
int16_t ZMutexDestroy(ZSemaContext *ctx, ZMutex *mutex);
int16_t ZMutexLock(ZSemaContext *ctx, ZMutex *mutex);
int16_t ZMutexTryLock(ZSemaContext *ctx, ZMutex *mutex);
int16_t ZMutexUnlock(ZSemaContext *ctx, ZMutex *mutex);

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

int16_t ZCondInit(ZSemaContext *ctx, ZMutex *mutex, ZCond *cond, uint16_t flags);
int16_t ZCondDestroy(ZSemaContext *ctx, ZCond *cond);
int16_t ZCondSignal(ZSemaContext *ctx, ZCond *cond);
int16_t ZCondWait(ZSemaContext *ctx, ZCond *cond);

// Waits of the layer itself.
int _osmutexlock(OsMutex *handle, uint32_t ms);
int _oscondwait(OsEvent *event, OsLock *lock);
// Waits for a pulse given after `ticket` was drawn (osEventTicket), so that
// a signal between releasing the mutex and blocking still wakes the waiter.
int _oscondwaitx(OsEvent *event, uint64_t ticket);

}  // namespace zdiag

#endif
