// A demo host process: names itself, registers components, logs from several
// threads until the log rotates, writes a status dump, and tells where its
// files are.
//
// Environment it honours besides the library's own: DEMO_LINES (lines per
// thread, default 2000). It sets, unless already set, ZORVAN_DIAG_LOGDIR to
// ./demo-logs, ZORVAN_DIAG_LOGSIZE to 100000 and ZORVAN_DIAG_COMP to
// "Net:3,Store:2,Worker:1".
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "zdiag.h"

// What the Store component reports of itself in a status dump.
static void storeStatus(DiagCbContext *context) {
    ZDiagDumpLog(diagLogPrintf("store: 4 shards open, dump mode %d\n", context->dumpMode));
}

static void listFile(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0) printf("  %s (%lld bytes)\n", path.c_str(), static_cast<long long>(st.st_size));
}

int main() {
    char *cwd = getcwd(nullptr, 0);
    std::string here = cwd ? cwd : ".";
    free(cwd);
    setenv("ZORVAN_DIAG_LOGDIR", (here + "/demo-logs").c_str(), 0);
    setenv("ZORVAN_DIAG_LOGSIZE", "100000", 0);
    setenv("ZORVAN_DIAG_COMP", "Net:3,Store:2,Worker:1", 0);
    const char *linesText = getenv("DEMO_LINES");
    int lines = linesText ? atoi(linesText) : 2000;

    if (ZDiagPkgInit("demo host") != 0) {
        fprintf(stderr, "the diagnostics package did not initialise\n");
        return 1;
    }
    int net = ZDiagRegisterComponent("Net");
    int store = ZDiagRegisterComponent("Store");
    int worker = ZDiagRegisterComponent("Worker");
    ZDIAG_LOG(DIAG_COMP_DIAG, 1, "demo started: %d threads, %d lines each", 4, lines);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++)
        threads.emplace_back([=] {
            for (int i = 0; i < lines; i++) {
                ZDIAG_LOG(net, 3, "thread %d: packet %d from 10.0.0.%d", t, i, i % 255);
                ZDIAG_LOG(store, 2, "thread %d: stored record %d", t, i);
                ZDIAG_LOG(worker, 2, "thread %d: this trace line is dropped by the level", t);
                if (i % 500 == 0) ZDIAG_LOG(worker, 1, "thread %d: checkpoint %d", t, i);
            }
        });
    for (auto &th : threads) th.join();
    ZDIAG_LOG(DIAG_COMP_DIAG, 1, "demo finished");

    // A status dump: registers and stack of this thread, then each component.
    ZDiagRegisterCallback(store, storeStatus, 1);
    DiagDumpRequest request = {0, 0, nullptr};
    ZDiagDumpStatus(&request);

    char *dir = ZDiagGetLogDir(net);
    printf("Logs of this process are in %s\n", dir);
    listFile(std::string(dir) + "diag.log");
    listFile(std::string(dir) + "diag.log.old");
    free(dir);
    printf("Its status dump is in %s/demo-logs/demo%%20host_%d/dump.log\n", here.c_str(), static_cast<int>(getpid()));
    ZDiagPkgTerm();
    return 0;
}
