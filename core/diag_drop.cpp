// The early drop bytes of the components and the writers that keep them in step.
#include "core/diag_drop.h"

#include "core/diag_state.h"

namespace zdiag {

std::atomic<unsigned char> gEarlyDrops[DIAG_MAX_COMPS];

namespace {

// Lines may be dropped before the prologue: its answer would be 0.
bool dropsMayBeEarly() {
    return gDiagDllInitDone.load() != 0 && gDiagShutDown.load() == 0 && dsv.pkgInitDone.load() == 1 &&
           dsv.dumpMode.load() == 0;
}

unsigned char dropsOf(int id) {
    int have = diagLevelOf(id);
    if (!diagValidId(id) || have < 0 || have > 3) return 0;
    return static_cast<unsigned char>(have == 0 ? 4 : 3 - have);
}

/* Lock holders write bytes that may drop; a change of the state that stops
** early drops (dump mode begins, possibly on the crash path without the
** lock) is followed by zeros. A writer's own look at the state may predate
** that change, so it looks again after its stores. Stores and looks are
** sequentially consistent: either the second look sees the change or the
** writer's stores come before the zeros. */
void writeDrops(int first, int end) {
    bool early = dropsMayBeEarly();
    for (int id = first; id < end; id++) gEarlyDrops[id].store(early ? dropsOf(id) : 0);
    if (!early || dropsMayBeEarly()) return;
    for (int id = first; id < end; id++) gEarlyDrops[id].store(0);
}

}  // namespace

void diagStoreLevel(int id, int level) {
    __atomic_store_n(&gDiagInfo[id].logLevel, level, __ATOMIC_RELAXED);
    writeDrops(id, id + 1);
}

void diagRefreshDrop(int id) { writeDrops(id, id + 1); }

void diagRefreshDrops() { writeDrops(0, DIAG_MAX_COMPS); }

void diagStopEarlyDrops() {
    for (auto &drops : gEarlyDrops) drops.store(0);
}

}  // namespace zdiag
