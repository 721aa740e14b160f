// The portable synchronisation layer: its results, caller context and start flag.
//
// Every operation takes an optional caller context first and returns a 16-bit
// result: 0 for success, -2 for failure. Until the layer is started every
// operation but the initialisations reports success and does nothing. Objects
// live in storage that the caller provides, zero-filled before first use.
#ifndef ZDIAG_PORTABLE_ZSEMA_PKG_H
#define ZDIAG_PORTABLE_ZSEMA_PKG_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "platform/sync/os_sync.h"

namespace zdiag {

// Result of a layer operation that failed.
constexpr int16_t ZSEMA_FAIL = -2;

// Time-out of _osmutexlock that waits until the mutex is held.
constexpr uint32_t INFINITE = zdiag::kOsInfinite;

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

int16_t ZSemaPkgInit(ZSemaContext *ctx);
void ZSemaPkgTerm();
void semaPkgCheckSizes(ZSemaContext *ctx);

}  // namespace zdiag

#endif
