// Recursive mutexes of the portable layer.
#ifndef ZDIAG_PORTABLE_ZMUTEX_H
#define ZDIAG_PORTABLE_ZMUTEX_H

#include "portable/zsema_pkg.h"

namespace zdiag {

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

int16_t ZMutexInit(ZSemaContext *ctx, ZMutex *mutex, uint16_t flags);
int16_t ZMutexDestroy(ZSemaContext *ctx, ZMutex *mutex);
int16_t ZMutexLock(ZSemaContext *ctx, ZMutex *mutex);
int16_t ZMutexTryLock(ZSemaContext *ctx, ZMutex *mutex);
int16_t ZMutexUnlock(ZSemaContext *ctx, ZMutex *mutex);

// The layer's wait for a mutex.
int _osmutexlock(OsMutex *handle, uint32_t ms);

}  // namespace zdiag

#endif
