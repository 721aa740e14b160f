// Start and end of the portable layer.
#include "portable/zsema_pkg.h"

#include "portable/zmutex.h"

namespace zdiag {

std::atomic<int> ZDiagSemaInitDone{0};

/* Starts the layer once for the process; a context whose syncEnabled is 0
** forbids it until someone else has started it. */
int16_t ZSemaPkgInit(ZSemaContext *ctx) {
    if (ZDiagSemaInitDone.load(std::memory_order_relaxed) != 0) return 0;
    if (ctx != nullptr && ctx->syncEnabled == 0) return ZSEMA_FAIL;
    ZDiagSemaInitDone.store(1, std::memory_order_relaxed);
    semaPkgCheckSizes(ctx);
    return 0;
}

/* The layer stays started for the life of the process. */
void ZSemaPkgTerm() {}

/* The sizes that matter are fixed at compile time, so there is nothing left
** to check when the layer starts. */
void semaPkgCheckSizes(ZSemaContext *) {
    static_assert(sizeof(ZMutex) == ZMUTEX_STORAGE,
                  "a ZMutex must fit the 96 bytes that callers provide");
    static_assert(alignof(ZMutex) <= 16, "heap blocks must be able to hold a ZMutex");
}

}  // namespace zdiag
