// Handing a reported crash on to the previous fault handler or to the default action.
#include "crash/previous_handler.h"

#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "platform/fault/crash_timer.h"
#include "platform/fault/fault_handler.h"
#include "platform/process/stdout_flush.h"
#include "util/env_value.h"

// Defined by every sanitizer runtime; null without one.
extern "C" void __sanitizer_print_stack_trace() __attribute__((weak));

namespace zdiag {
namespace {

// By signal number.
bool gPreviousIsSanitizers[NSIG];

bool isHandler(const struct sigaction &action) {
    if (action.sa_flags & SA_SIGINFO) return action.sa_sigaction != nullptr;
    return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

const void *handlerAddress(const struct sigaction &action) {
    return (action.sa_flags & SA_SIGINFO) ? reinterpret_cast<const void *>(action.sa_sigaction)
                                          : reinterpret_cast<const void *>(action.sa_handler);
}

/* A handler in the object that holds the sanitizer's runtime. */
bool inSanitizerRuntime(const void *handler) {
    if (__sanitizer_print_stack_trace == nullptr) return false;
    Dl_info runtime, owner;
    return dladdr(reinterpret_cast<void *>(__sanitizer_print_stack_trace), &runtime) != 0 &&
           dladdr(handler, &owner) != 0 && runtime.dli_fbase == owner.dli_fbase;
}

/* The integer value of a variable as atoi reads it, or `unset`; envValue
** and this parse take no lock and allocate nothing. */
int envSetting(const char *name, int unset) {
    const char *s = envValue(name);
    if (s == nullptr) return unset;
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+') s++;
    int v = 0;
    while (*s >= '0' && *s <= '9' && v < 100000) v = v * 10 + (*s++ - '0');
    return negative ? -v : v;
}

}  // namespace

void notePreviousHandlers() {
    for (const FaultSignal &row : gFaultSignals)
        gPreviousIsSanitizers[row.signal] = isHandler(row.previous) && inSanitizerRuntime(handlerAddress(row.previous));
}

bool handOnAfterReport(const EXCEPTION_RECORD *record) {
    int sig = record->Signal;
    const FaultSignal *row = nullptr;
    for (const FaultSignal &r : gFaultSignals)
        if (r.signal == sig) row = &r;
    if (row == nullptr) return false;
    struct sigaction action = row->previous;
    bool havePrevious = isHandler(action);
    int callPrevious = envSetting("ZORVAN_DIAG_PREVIOUS_HANDLER", -1);
    if (!(havePrevious && (callPrevious > 0 || (callPrevious == -1 && gPreviousIsSanitizers[sig])))) {
        if (envSetting("ZORVAN_DIAG_CORE", 0) == 0) return false;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        action.sa_handler = SIG_DFL;
    }
    // Whatever stdout still holds must not be lost with the process, but a
    // lock another thread holds, or a reader that stalls, is not waited for.
    writeAfterStdoutBuffer(nullptr, 0);
    // The time limit was the report's, not the next handler's.
    armCrashTimer(0);
    sigaction(sig, &action, nullptr);
    // A processor fault recurs when the handler returns; anything else is
    // sent again, and arrives once the handler has returned.
    bool recurs = record->SignalCode > 0 && sig != SIGTRAP && sig != SIGABRT;
    if (!recurs) syscall(SYS_tgkill, getpid(), gettid(), sig);
    return true;
}

}  // namespace zdiag
