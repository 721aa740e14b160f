// A host process that installs the crash handler and then faults as argv[1] says.
//
// Its log and crash directories are CRASH_HOST_DIR; a component "Host" has a
// status callback, so that the crash dump shows the component section, and
// with argv[2] "faulty" a second callback that faults in its turn.
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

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
    if (strcmp(how, "abort") == 0) abort();
    if (strcmp(how, "thread") == 0) std::thread(storeThroughNull).join();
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
    if (ZDiagPkgInitEx(&args) != 0) return 4;
    int comp = ZDiagRegisterComponent("Host");
    ZDiagRegisterCallback(comp, hostState, 0x42);
    if (argc > 2 && strcmp(argv[2], "faulty") == 0) ZDiagRegisterCallback(comp, faultyState, 0x43);
    ZDiagInitSignalHandler();
    ZDiagLog(comp, 1, "about to crash");
    if (strcmp(argv[1], "none") == 0) return 0;
    crashNow(argv[1]);
    return 5;
}
