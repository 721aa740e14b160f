// A host process whose threads are busy in known functions when it sends itself the dump signal.
//
// Its log and crash directories are THREAD_HOST_DIR. Three threads spin in
// busyAlpha, busyBeta and busyGamma; a fourth, "blocker", blocks the thread
// walk signal until the dump is written and then lets the late signal in.
// argv[1] is the number of the signal to send; the host waits for the dump
// to be complete, stops its threads and exits with 0.
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "zdiag.h"

static std::atomic<bool> gStop{false};
static std::atomic<int> gReady{0};
static volatile unsigned long gSink;

static void hostState(DiagCbContext *) { ZDiagDumpLog("host state: busy\n"); }

#define BUSY_FUNCTION(name)                                      \
    __attribute__((noinline)) static void name() {               \
        gReady++;                                                \
        while (!gStop.load(std::memory_order_relaxed)) gSink++;  \
        __asm__ volatile("" ::: "memory");                       \
    }
BUSY_FUNCTION(busyAlpha)
BUSY_FUNCTION(busyBeta)
BUSY_FUNCTION(busyGamma)

static std::atomic<bool> gLetIn{false};

static void blocker() {
    sigset_t walk;
    sigemptyset(&walk);
    sigaddset(&walk, SIGRTMIN + 3);
    pthread_sigmask(SIG_BLOCK, &walk, nullptr);
    gReady++;
    while (!gLetIn.load()) usleep(1000);
    // The late request arrives now and must find nothing to answer.
    pthread_sigmask(SIG_UNBLOCK, &walk, nullptr);
    while (!gStop.load()) usleep(1000);
}

static std::string readAll(const std::string &path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

int main(int argc, char **argv) {
    const char *dir = getenv("THREAD_HOST_DIR");
    if (argc < 2 || dir == nullptr) return 2;
    std::string logs = std::string(dir) + "/logs/", crash = std::string(dir) + "/crash/";
    DiagPkgInitArgs args = {"host", "host", logs.c_str(), crash.c_str(), 1, 1};
    if (ZDiagPkgInitEx(&args) != 0) return 3;
    ZDiagRegisterCallback(ZDiagRegisterComponent("Host"), hostState, 0x42);

    auto named = [](void (*body)(), const char *name) {
        std::thread t(body);
        pthread_setname_np(t.native_handle(), name);
        return t;
    };
    std::thread a = named(busyAlpha, "alpha"), b = named(busyBeta, "beta"), c = named(busyGamma, "gamma");
    std::thread d = named(blocker, "blocker");
    while (gReady.load() < 4) usleep(1000);

    kill(getpid(), atoi(argv[1]));
    std::string dump = crash + "host/dump.log";
    bool complete = false;
    for (int i = 0; i < 60000 && !complete; i++) {
        complete = readAll(dump).find("End of component-level status dump") != std::string::npos;
        if (!complete) usleep(1000);
    }
    gLetIn = true;
    usleep(100 * 1000);
    gStop = true;
    a.join();
    b.join();
    c.join();
    d.join();
    printf("host done\n");
    return complete ? 0 : 4;
}
