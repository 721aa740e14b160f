// A host process that installs the crash handler and then faults as argv[1] says.
//
// Its log and crash directories are CRASH_HOST_DIR; a component "Host" has a
// status callback, so that the crash dump shows the component section, and
// with argv[2] "faulty" a second callback that faults in its turn.
// CRASH_HOST_BEFORE=1 installs a fault handler of the host's own before the
// library's, which tells what it got and exits with 7; CRASH_HOST_AFTER
// installs one after the library's, which tells and then either calls the
// library's ("chain") or exits with 9 ("alone"). CRASH_HOST_EARLY_HANDLER
// calls ZDiagInitSignalHandler first, before anything, and leaves the package
// to automatic initialisation (its directories then come from the
// environment).
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "zdiag.h"

static int *volatile gNull;
static volatile int gZero;
static volatile int gSeven = 7;

static void hostState(DiagCbContext *context) {
    ZDiagDumpLog(diagLogPrintf("host state: compId=%d dumpMode=%d\n", context->compId, context->dumpMode));
}

__attribute__((noinline, no_sanitize("undefined", "address"))) static void storeThroughNull() { *gNull = 2; }

static void faultyState(DiagCbContext *) {
    ZDiagDumpLog("faulty callback starts\n");
    storeThroughNull();
}

static struct sigaction gReplaced[NSIG];
static bool gChain;

static void tell(const char *who, int sig, const siginfo_t *info) {
    char line[96];
    int n = snprintf(line, sizeof line, "%s handler: signal %d code %d\n", who, sig, info->si_code);
    if (write(2, line, static_cast<size_t>(n)) < 0) _exit(11);
}

static void hostHandler(int sig, siginfo_t *info, void *) {
    tell("host", sig, info);
    _exit(7);
}

static void laterHandler(int sig, siginfo_t *info, void *uc) {
    tell("later", sig, info);
    if (!gChain) _exit(9);
    gReplaced[sig].sa_sigaction(sig, info, uc);
}

static void installHostHandler(void (*handler)(int, siginfo_t *, void *)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_sigaction = handler;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    for (int sig : {SIGSEGV, SIGFPE, SIGABRT}) sigaction(sig, &sa, &gReplaced[sig]);
}

static volatile bool gForever = true;

__attribute__((noinline, no_sanitize("undefined", "address"))) static int recurse(int depth) {
    volatile char pad[512];
    pad[0] = static_cast<char>(depth);
    return gForever ? recurse(depth + 1) + pad[0] : 0;
}

__attribute__((noinline, no_sanitize("undefined", "address"))) static void crashNow(const char *how) {
    if (strcmp(how, "overflow") == 0) recurse(0);
    if (strcmp(how, "segv") == 0) *gNull = 1;
    if (strcmp(how, "fpe") == 0) gZero = gSeven / gZero;
    if (strcmp(how, "trap") == 0) __builtin_trap();
    if (strcmp(how, "abort") == 0) abort();
    if (strcmp(how, "thread") == 0) std::thread(storeThroughNull).join();
    if (strcmp(how, "named_thread") == 0)
        std::thread([] {
            pthread_setname_np(pthread_self(), "worker-7");
            storeThroughNull();
        }).join();
    if (strcmp(how, "two") == 0) {
        // Two threads fault at the same moment.
        std::atomic<int> ready{0};
        auto body = [&ready] {
            ready++;
            while (ready.load() < 2) {
            }
            storeThroughNull();
        };
        std::thread a(body), b(body);
        a.join();
        b.join();
    }
    __asm__ volatile("" ::: "memory");
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    const char *dir = getenv("CRASH_HOST_DIR");
    if (dir == nullptr) return 3;
    std::string logs = std::string(dir) + "/logs/", crash = std::string(dir) + "/crash/";
    DiagPkgInitArgs args = {"host", "host", logs.c_str(), crash.c_str(), 1, 1};
    bool early = getenv("CRASH_HOST_EARLY_HANDLER") != nullptr;
    if (early) {
        if (ZDiagInitSignalHandler() != 0) return 8;
    } else if (ZDiagPkgInitEx(&args) != 0) {
        return 4;
    }
    int comp = ZDiagRegisterComponent("Host");
    ZDiagRegisterCallback(comp, hostState, 0x42);
    if (argc > 2 && strcmp(argv[2], "faulty") == 0) ZDiagRegisterCallback(comp, faultyState, 0x43);
    if (getenv("CRASH_HOST_BEFORE")) installHostHandler(hostHandler);
    if (!early) ZDiagInitSignalHandler();
    if (const char *after = getenv("CRASH_HOST_AFTER")) {
        gChain = strcmp(after, "chain") == 0;
        installHostHandler(laterHandler);
    }
    ZDiagLog(comp, 1, "about to crash");
    if (strcmp(argv[1], "none") == 0) return 0;
    crashNow(argv[1]);
    return 5;
}
