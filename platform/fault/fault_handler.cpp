// The fault signal handler, its installation, and the unhandled-exception filter.
#include "platform/fault/fault_handler.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "platform/cpu/cpu_context.h"
#include "platform/fault/alt_stack.h"
#include "platform/fault/crash_timer.h"
#include "platform/fault/deadline_guard.h"
#include "platform/fault/exception_codes.h"
#include "platform/fault/fault_guard.h"
#include "platform/fault/thread_start.h"
#include "platform/process/process.h"
#include "platform/sync/crash_mode.h"

namespace zdiag {

FaultSignal gFaultSignals[kFaultSignalCount] = {
    {SIGSEGV, "SIGSEGV", {}}, {SIGBUS, "SIGBUS", {}},   {SIGFPE, "SIGFPE", {}},
    {SIGILL, "SIGILL", {}},   {SIGABRT, "SIGABRT", {}}, {SIGTRAP, "SIGTRAP", {}},
};

namespace {

pthread_once_t gInstallOnce = PTHREAD_ONCE_INIT;
std::atomic<LPTOP_LEVEL_EXCEPTION_FILTER> gFilter{nullptr};

// Set while the calling thread runs the filter, so that a fault inside it
// goes to (d) or (e) instead of into the filter again.
__thread bool tInFilter __attribute__((tls_model("initial-exec")));

// The thread running the filter, 0 when none does. A fault on another
// thread meanwhile waits for the filter to finish: the filter has usually
// removed itself, and the default action would end the process in the
// middle of its report.
std::atomic<DWORD> gFilterThread{0};

std::atomic<void (*)()> gCrashEnd{nullptr};  // set by the crash handler
std::atomic<bool> gOthersCovered{false};     // the other threads were asked once
std::atomic<void (*)(const EXCEPTION_RECORD *)> gForeignEnd{nullptr};  // set with the filter
std::atomic<bool (*)(const void *)> gRepair{nullptr};  // the provider's, while it is loaded

// The process the handler was installed in, or that a fork handler made
// ready. A process that is neither (a vfork child, a clone without the fork
// handlers) may share this memory with the one the state belongs to.
std::atomic<pid_t> gHandlerProcess{0};

void adoptForkedChild() { gHandlerProcess.store(getpid(), std::memory_order_relaxed); }

/* (0): only reads. A guard's frame or a filter's state here may be another
** process's, which goes on after this one. The record is made on this
** stack; the end writes its line and exits. */
[[noreturn]] void endForeignProcess(void (*end)(const EXCEPTION_RECORD *), int sig, siginfo_t *info,
                                    ucontext_t *uc) {
    EXCEPTION_RECORD record;
    ContextStorage context;
    EXCEPTION_POINTERS pointers;
    exceptionFromSignal(sig, info, uc, &record, context.get(), &pointers);
    end(&record);
    _exit(-2);
}

void awaitOtherFilter() {
    DWORD self = GetCurrentThreadId();
    struct timespec pause = {0, 10 * 1000 * 1000};
    for (DWORD running; (running = gFilterThread.load()) != 0 && running != self;) nanosleep(&pause, nullptr);
}

FaultSignal *rowOf(int sig) {
    for (FaultSignal &row : gFaultSignals)
        if (row.signal == sig) return &row;
    return nullptr;
}

/* A processor fault is raised by the kernel for the instruction that
** faulted; abort(), raise() and kill() are the process asking to end. */
bool guardTakes(int sig, const siginfo_t *info) {
    return (sig != SIGABRT && info->si_code > 0) || isCrashThread();
}

[[noreturn]] void endCrash() {
    if (void (*end)() = gCrashEnd.load()) end();
    _exit(254);
}

/* (e): the earlier action takes over. A fault of the processor recurs when
** the handler returns; anything else has to be sent again. The signal is
** blocked while the handler runs, so it arrives right after the return. */
void passOn(int sig, const siginfo_t *info) {
    if (const FaultSignal *row = rowOf(sig)) sigaction(sig, &row->previous, nullptr);
    bool recurs = info->si_code > 0 && sig != SIGTRAP && sig != SIGABRT;
    if (!recurs) syscall(SYS_tgkill, getpid(), gettid(), sig);
}

/* Async-signal-safe up to the filter call; the filter marks where its
** own riskier work begins. */
void onFault(int sig, siginfo_t *info, void *ucv) {
    ucontext_t *uc = static_cast<ucontext_t *>(ucv);
    if (getpid() != gHandlerProcess.load(std::memory_order_relaxed)) {
        void (*end)(const EXCEPTION_RECORD *) = gForeignEnd.load();
        if (end != nullptr && gFilter.load() != nullptr) endForeignProcess(end, sig, info, uc);
        passOn(sig, info);
        return;
    }
    if (isStackRequest(sig, info)) {
        answerStackRequest(uc);
        return;
    }
    if (isCrashTimerSignal(sig, info)) endCrash();
    if (isDeadlineSignal(sig, info)) {
        if (GuardFrame *late = takeLateGuard()) {
            late->result = GuardResult{GuardOutcome::Fault, sig, 0, 0};
            siglongjmp(late->env, 1);
        }
        return;  // its step ended already
    }
    if (sig == SIGBUS && info->si_code == BUS_ADRERR) {
        bool (*repair)(const void *) = gRepair.load();
        if (repair != nullptr && repair(info->si_addr)) return;
    }
    GuardFrame *guard = innermostGuard();
    if (guard != nullptr && guardTakes(sig, info)) {
        guard->result = GuardResult{GuardOutcome::Fault, sig, exceptionCodeOf(sig, info, uc),
                                    signalPc(uc)};
        if (guard->maskAtFault) guard->mask = uc->uc_sigmask;
        siglongjmp(guard->env, 1);
    }
    if (!tInFilter) awaitOtherFilter();
    LPTOP_LEVEL_EXCEPTION_FILTER filter = gFilter.load();
    if (filter != nullptr && !tInFilter) {
        tInFilter = true;
        gFilterThread.store(GetCurrentThreadId());
        EXCEPTION_RECORD record;
        ContextStorage context;
        EXCEPTION_POINTERS pointers;
        exceptionFromSignal(sig, info, uc, &record, context.get(), &pointers);
        long disposition = filter(&pointers);
        gFilterThread.store(0);
        tInFilter = false;
        if (disposition == EXCEPTION_CONTINUE_EXECUTION) return;
    }
    if (tInFilter && isCrashThread()) endCrash();
    passOn(sig, info);
}

void installOnce() {
    gHandlerProcess.store(getpid(), std::memory_order_relaxed);
    pthread_atfork(nullptr, nullptr, adoptForkedChild);
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = onFault;
    // SA_RESTART: the alternate-stack request reaches threads that may be
    // waiting in a system call, which should not fail for it.
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    for (FaultSignal &row : gFaultSignals) sigaction(row.signal, &sa, &row.previous);
}

}  // namespace

void installFaultHandler() { pthread_once(&gInstallOnce, installOnce); }

/* Removing the filter is a store, safe inside the handler. */
LPTOP_LEVEL_EXCEPTION_FILTER SetUnhandledExceptionFilter(LPTOP_LEVEL_EXCEPTION_FILTER filter) {
    if (filter == nullptr) return gFilter.exchange(nullptr);
    installFaultHandler();
    ensureAltStack();
    if (!gOthersCovered.exchange(true)) coverExistingThreads();
    return gFilter.exchange(filter);
}

void setCrashEnd(void (*end)()) { gCrashEnd.store(end); }

void setForeignProcessEnd(void (*end)(const EXCEPTION_RECORD *record)) { gForeignEnd.store(end); }

void setFaultRepair(bool (*repair)(const void *address)) { gRepair.store(repair); }

}  // namespace zdiag
