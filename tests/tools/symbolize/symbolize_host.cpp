// A host process that crashes three calls deep; the tests strip it and keep its debug file apart.
//
// Its log and crash directories are SYMBOLIZE_HOST_DIR. Built twice, the
// second time with OTHER_BUILD, to have a debug file whose build id differs.
// The comments naming a line are what the test looks the line numbers up by.
#include <stdlib.h>

#include <string>

#include "zdiag.h"

static int *volatile gNull;

#ifdef OTHER_BUILD
static const char kBuild[] = "the other build";
#else
static const char kBuild[] = "the build";
#endif

__attribute__((always_inline, no_sanitize("undefined", "address"))) static inline void storeValue(int value) {
    *gNull = value;  // line: storeValue
}

__attribute__((noinline, no_sanitize("undefined", "address"))) static void crashStep(int depth) {
    storeValue(depth);  // line: crashStep
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) static void middleStep(int depth) {
    crashStep(depth + 1);  // line: middleStep
    __asm__ volatile("" ::: "memory");
}

__attribute__((noinline)) static void outerStep(int depth) {
    middleStep(depth + 1);  // line: outerStep
    __asm__ volatile("" ::: "memory");
}

int main() {
    const char *dir = getenv("SYMBOLIZE_HOST_DIR");
    if (dir == nullptr) return 3;
    std::string logs = std::string(dir) + "/logs/", crash = std::string(dir) + "/crash/";
    DiagPkgInitArgs args = {"host", "host", logs.c_str(), crash.c_str(), 1, 1};
    if (ZDiagPkgInitEx(&args) != 0) return 4;
    ZDiagInitSignalHandler();
    ZDiagLog(DIAG_COMP_DIAG, 1, kBuild);
    outerStep(1);  // line: main
    return 5;
}
