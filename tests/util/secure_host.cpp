// A host for the setuid-root test: it says whether it runs in secure execution, then logs, dumps or crashes as argv[1] says.
//
// "probe": prints "secure=N" (AT_SECURE) and exits. "crash": default
// directories, a secret on the stack, then a fault. "nodump": the same with
// a crash directory where no dump can be made, so that the report goes to
// standard error. "cut N": "crash" with a file size limit of N bytes, which
// cuts the dump file. "dumpsignal": raises SIGUSR2 and exits 0 if it survives.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <stdlib.h>
#include <sys/auxv.h>
#include <sys/resource.h>
#include <unistd.h>

#include "zdiag.h"

static int *volatile gNull;

__attribute__((noinline, no_sanitize("undefined", "address"))) static void fault() { *gNull = 1; }

__attribute__((noinline)) static void crashWithSecret() {
    // The secret lies in this frame's stack, which the report dumps raw.
    volatile char secret[512];
    for (size_t i = 0; i < sizeof secret; i++) secret[i] = "TOPSECRET"[i % 9];
    fault();
    secret[0] = 0;
}

int main(int argc, char **argv) {
    if (argc < 2) return 2;
    printf("secure=%d pid=%d\n", static_cast<int>(getauxval(AT_SECURE)), static_cast<int>(getpid()));
    fflush(stdout);
    if (strcmp(argv[1], "probe") == 0) return 0;
    if (strcmp(argv[1], "nodump") == 0) {
        DiagPkgInitArgs args = {"secure", "secure", "/proc/", "/proc/", 1, 0};
        if (ZDiagPkgInitEx(&args) != 0) return 4;
    } else if (ZDiagPkgInit("secure") != 0) {
        return 4;
    }
    ZDiagLog(DIAG_COMP_DIAG, 1, "host is up");
    if (strcmp(argv[1], "dumpsignal") == 0) {
        raise(SIGUSR2);
        usleep(200000);
        return 0;
    }
    ZDiagInitSignalHandler();
    if (strcmp(argv[1], "cut") == 0 && argc > 2) {
        struct rlimit limit = {static_cast<rlim_t>(atol(argv[2])), static_cast<rlim_t>(atol(argv[2]))};
        if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 6;
    }
    crashWithSecret();
    return 5;
}
