// A host that installs the crash handler and faults in code whose debug information names carry control characters.
#include <stdlib.h>

#include <string>

#include "zdiag.h"

extern "C" void crashInOddName(void) __asm__("\"odd\033[2Jname\"");

int main() {
    const char *dir = getenv("CRASH_HOST_DIR");
    if (dir == nullptr) return 3;
    std::string logs = std::string(dir) + "/logs/", crash = std::string(dir) + "/crash/";
    DiagPkgInitArgs args = {"host", "host", logs.c_str(), crash.c_str(), 1, 1};
    if (ZDiagPkgInitEx(&args) != 0) return 4;
    ZDiagInitSignalHandler();
    crashInOddName();
    return 5;
}
