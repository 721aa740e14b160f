// A host that installs the crash handler and faults in code whose debug information names carry control characters,
// or ("deep" as its argument) in a function whose mangled name nests 800 levels deep.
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

int main(int argc, char **argv) {
    const char *dir = getenv("CRASH_HOST_DIR");
    if (dir == nullptr) return 3;
    std::string logs = std::string(dir) + "/logs/", crash = std::string(dir) + "/crash/";
    DiagPkgInitArgs args = {"host", "host", logs.c_str(), crash.c_str(), 1, 1};
    if (ZDiagPkgInitEx(&args) != 0) return 4;
    ZDiagInitSignalHandler();
    if (argc > 1 && strcmp(argv[1], "deep") == 0)
        crashInDeepName(reinterpret_cast<volatile int *>(strtoul("8", nullptr, 10)));
    crashInOddName();
    return 5;
}
