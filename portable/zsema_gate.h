// The start gate that every operation of the portable layer passes first.
#ifndef ZDIAG_PORTABLE_ZSEMA_GATE_H
#define ZDIAG_PORTABLE_ZSEMA_GATE_H

#include "portable/zsema_pkg.h"

namespace zdiag {

inline bool semaStarted() { return ZDiagSemaInitDone.load(std::memory_order_relaxed) != 0; }

/* The first step of every initialisation: starts the layer unless the
** caller's context forbids it. Sets `result` and returns false when the
** initialisation must stop there: with success when the context forbids the
** start (the object is not touched), with failure when the start failed. */
inline bool semaImplicitStart(ZSemaContext *ctx, int16_t *result) {
    if (semaStarted()) return true;
    if (ctx != nullptr && ctx->syncEnabled == 0) {
        *result = 0;
        return false;
    }
    if (ZSemaPkgInit(ctx) != 0) {
        *result = ZSEMA_FAIL;
        return false;
    }
    return true;
}

/* The layer check and tag test that open every operation on an initialised
** object. Sets `result` and returns false when the operation must stop: with
** success on an unstarted layer, with failure on a null or foreign object. */
template <class Object>
inline bool semaObjectUsable(const Object *obj, uint8_t tag, int16_t *result) {
    if (!semaStarted()) {
        *result = 0;
        return false;
    }
    // Atomic: an object may be destroyed while another thread tests it.
    if (obj == nullptr || __atomic_load_n(&obj->tag, __ATOMIC_RELAXED) != tag) {
        *result = ZSEMA_FAIL;
        return false;
    }
    return true;
}

}  // namespace zdiag

#endif
