// Objects whose symbols or walk steps ran past the deadline, kept for the process's life, and the line that tells so.
#include "crash/late_symbols.h"

#include <signal.h>

#include "platform/fault/deadline_guard.h"
#include "platform/sync/crash_mode.h"

namespace zdiag {
namespace {

/* By base: a look-up abandoned half-way leaves the object's reader as it
** was, and it is not asked again, in this report or a later one. Only the
** crash thread writes here. */
DWORD64 gLate[kMaxLateObjects];
unsigned gLateCount;

bool ranLate(DWORD64 base) {
    for (unsigned i = 0; i < gLateCount; i++)
        if (gLate[i] == base) return true;
    return false;
}

void tellLeftOut(FILE *out, const ModuleNode *module) {
    if (module != nullptr) {
        fprintf(out, "    Mod:  %s[%s], base: %016llxh\n", module->moduleName, module->imagePath,
                static_cast<unsigned long long>(module->baseAddr));
        fprintf(out, "    Symbols of %s not loaded within %u s: its frames go on without names\n",
                module->moduleName, kSymbolDeadlineMs / 1000);
    } else {
        fprintf(out, "    Symbols not loaded within %u s: the frame goes on without names\n",
                kSymbolDeadlineMs / 1000);
    }
}

}  // namespace

const ModuleNode *moduleHolding(DWORD64 address) {
    for (const ModuleNode *node = g_Modules; node != nullptr; node = node->next)
        if (address >= node->baseAddr && address - node->baseAddr < node->imageSize) return node;
    return nullptr;
}

/* A step within the last step's module reads no file: the step that
** entered the module read what it needs. A step abandoned at the deadline
** left the object's .debug_frame half read, which the provider then takes
** for unreadable, so that the step made again goes on without it. */
bool stepInTime(DWORD64 address, StepModule *last, BOOL (*step)(void *), void *arg) {
    if (!isCrashThread()) return step(arg) != FALSE;
    const ModuleNode *module = moduleHolding(address);
    if (last->known && module == last->module) return step(arg) != FALSE;
    *last = StepModule{module, true};
    DWORD64 base = module != nullptr ? module->baseAddr : 0;
    for (;;) {
        BOOL more = FALSE;
        bool late = false;
        GuardResult g = guardedWithin(kSymbolDeadlineMs, [&more, step, arg] { more = step(arg); }, &late);
        if (!late) {
            if (g.outcome == GuardOutcome::Fault) raise(g.signal);
            return more != FALSE;
        }
        if (ranLate(base) || gLateCount == kMaxLateObjects) return false;
        gLate[gLateCount++] = base;
    }
}

bool lookUpInTime(FILE *out, const ModuleNode *module, void (*lookups)(void *), void *arg) {
    if (!isCrashThread()) {
        lookups(arg);
        return true;
    }
    DWORD64 base = module != nullptr ? module->baseAddr : 0;
    if (gLateCount == kMaxLateObjects || ranLate(base)) {
        tellLeftOut(out, module);
        return false;
    }
    bool late = false;
    GuardResult g = guardedWithin(kSymbolDeadlineMs, [lookups, arg] { lookups(arg); }, &late);
    if (late) {
        gLate[gLateCount++] = base;
        tellLeftOut(out, module);
        return false;
    }
    // A fault in the look-ups goes on to the walk's own guard, as it would
    // without the deadline's, and is told there.
    if (g.outcome == GuardOutcome::Fault) raise(g.signal);
    return true;
}

}  // namespace zdiag
