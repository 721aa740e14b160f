// Symbol look-ups and walk steps of the crash report under a deadline: an object too slow to read goes without names.
#ifndef ZDIAG_CRASH_LATE_SYMBOLS_H
#define ZDIAG_CRASH_LATE_SYMBOLS_H

#include <stdio.h>

#include <type_traits>
#include <utility>

#include "crash/module_list.h"

namespace zdiag {

// How long the look-ups of one frame, or the loading of one module, may
// take on the crash path: the first look-up in an object reads its symbol
// file, which a planted or damaged file can make take for ever.
constexpr unsigned kSymbolDeadlineMs = 5000;
// After this many objects ran late, every later frame goes without names,
// so that the report still ends well within its own time limit.
constexpr unsigned kMaxLateObjects = 4;

// Runs `lookups`, the symbol look-ups of the code at `address` in `module`
// (null when no module of the list holds it). On the crash thread they
// run under the deadline; when it passes, or when the module ran late
// before, they are left out (or cut short) and the module's "Mod:" line
// and a line that says so follow on `out`. False when they were left out
// or cut short.
bool lookUpInTime(FILE *out, const ModuleNode *module, void (*lookups)(void *), void *arg);

template <class F>
bool lookUpInTime(FILE *out, const ModuleNode *module, F &&f) {
    std::decay_t<F> fn(std::forward<F>(f));
    return lookUpInTime(out, module, [](void *p) { (*static_cast<std::decay_t<F> *>(p))(); }, &fn);
}

// The module of the walk's last step, between steps.
struct StepModule {
    const ModuleNode *module = nullptr;
    bool known = false;  // a step ran on the crash thread
};

// Runs `step`, one step of the stack walk, which unwinds the frame at
// `address`: its first need of an object's .debug_frame reads the object's
// files, as a first look-up does. On the crash thread, a step whose frame
// lies in another module than the last step's runs under the same
// deadline; when that passes, the module counts as late (its frames go on
// without names) and the step is made once more, without the reads it
// abandoned. False when the step gave no frame, or ran late again.
bool stepInTime(DWORD64 address, StepModule *last, BOOL (*step)(void *), void *arg);

template <class F>
bool stepInTime(DWORD64 address, StepModule *last, F &&f) {
    std::decay_t<F> fn(std::forward<F>(f));
    return stepInTime(address, last, [](void *p) { return (*static_cast<std::decay_t<F> *>(p))(); }, &fn);
}

// The module of the list that holds `address`; null when none does.
const ModuleNode *moduleHolding(DWORD64 address);

}  // namespace zdiag

#endif
