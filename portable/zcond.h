// Conditions of the portable layer, bound to a mutex.
#ifndef ZDIAG_PORTABLE_ZCOND_H
#define ZDIAG_PORTABLE_ZCOND_H

#include "portable/zmutex.h"

namespace zdiag {

// Condition flags.
constexpr uint16_t ZCOND_NEWMUTEX = 1;    // the mutex must not be initialised yet
constexpr uint16_t ZCOND_OWNMUTEX = 0x40; // the condition initialised its mutex

struct ZCond {
    uint8_t tag;                    // ZCOND_TAG while initialised
    uint16_t flags;                 // as given, plus ZCOND_OWNMUTEX
    ZMutex *mutex;                  // the mutex the condition is bound to
    zdiag::OsEvent *event;          // pulsed by ZCondSignal, or null
    zdiag::OsEvent eventStorage;    // where event points
};

int16_t ZCondInit(ZSemaContext *ctx, ZMutex *mutex, ZCond *cond, uint16_t flags);
int16_t ZCondDestroy(ZSemaContext *ctx, ZCond *cond);
int16_t ZCondSignal(ZSemaContext *ctx, ZCond *cond);
int16_t ZCondWait(ZSemaContext *ctx, ZCond *cond);

// Waits for a pulse given after `ticket` was drawn (osEventTicket), so that
// a signal between releasing the mutex and blocking still wakes the waiter.
int _oscondwaitx(OsEvent *event, uint64_t ticket);

}  // namespace zdiag

#endif
