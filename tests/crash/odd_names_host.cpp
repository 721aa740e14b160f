// A host that installs the crash handler and faults in code whose debug information names carry control characters,
// or ("deep" as its argument) in a function whose mangled name nests 800 levels deep; ("dump KIB") asks a
// status dump from a function of such a name on a thread whose stack has KIB KiB (0: on the main thread), then
// ends with 0.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "zdiag.h"

extern "C" void crashInOddName(void) __asm__("\"odd\033[2Jname\"");

#define P10 "PPPPPPPPPP"
#define P100 P10 P10 P10 P10 P10 P10 P10 P10 P10 P10
// f(int ********...): the demangler recurses once a pointer.
extern "C" __attribute__((noinline)) void crashInDeepName(volatile int *at) __asm__(
    "_Z1f" P100 P100 P100 P100 P100 P100 P100 P100 "i");
extern "C" __attribute__((noinline)) void crashInDeepName(volatile int *at) { *at = 1; }
extern "C" __attribute__((noinline)) void *dumpInDeepName(void *) __asm__(
    "_Z1d" P100 P100 P100 P100 P100 P100 P100 P100 "v");
extern "C" __attribute__((noinline)) void *dumpInDeepName(void *) {
    DiagDumpRequest request = {0, 0, nullptr};
    ZDiagDumpStatus(&request);
    asm volatile("" ::: "memory");
    return nullptr;
}

int main(int argc, char **argv) {
    const char *dir = getenv("CRASH_HOST_DIR");
    if (dir == nullptr) return 3;
    std::string logs = std::string(dir) + "/logs/", crash = std::string(dir) + "/crash/";
    DiagPkgInitArgs args = {"host", "host", logs.c_str(), crash.c_str(), 1, 1};
    if (ZDiagPkgInitEx(&args) != 0) return 4;
    ZDiagInitSignalHandler();
    if (argc > 2 && strcmp(argv[1], "dump") == 0) {
        if (atoi(argv[2]) == 0) return dumpInDeepName(nullptr) == nullptr ? 0 : 7;  // the main thread
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, static_cast<size_t>(atoi(argv[2])) * 1024);
        pthread_t t;
        if (pthread_create(&t, &attr, dumpInDeepName, nullptr) != 0) return 6;
        pthread_join(t, nullptr);
        return 0;
    }
    if (argc > 1 && strcmp(argv[1], "deep") == 0)
        crashInDeepName(reinterpret_cast<volatile int *>(strtoul("8", nullptr, 10)));
    crashInOddName();
    return 5;
}
