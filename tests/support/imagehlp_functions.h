// The debug-help provider's functions, bound for a test through the platform loader.
#ifndef ZDIAG_TESTS_SUPPORT_IMAGEHLP_FUNCTIONS_H
#define ZDIAG_TESTS_SUPPORT_IMAGEHLP_FUNCTIONS_H

#include "platform/imagehlp/host/imagehlp_api.h"
#include "platform/loader/loader.h"

namespace zdiag::test {

struct ImagehlpFunctions {
    HMODULE module = nullptr;
    PSymCleanup SymCleanup = nullptr;
    PSymFunctionTableAccess SymFunctionTableAccess = nullptr;
    PSymGetLineFromAddr SymGetLineFromAddr = nullptr;
    PSymGetModuleBase SymGetModuleBase = nullptr;
    PSymGetModuleInfo SymGetModuleInfo = nullptr;
    PSymGetOptions SymGetOptions = nullptr;
    PSymGetSymFromAddr SymGetSymFromAddr = nullptr;
    PSymInitialize SymInitialize = nullptr;
    PSymSetOptions SymSetOptions = nullptr;
    PStackWalk StackWalk = nullptr;
    PUnDecorateSymbolName UnDecorateSymbolName = nullptr;
    PSymLoadModule SymLoadModule = nullptr;
    PSymGetInlineCallFromAddr SymGetInlineCallFromAddr = nullptr;  // optional

    // Loads "imagehlp.dll" and binds all twelve; false when any is missing.
    bool load();

    // Loads the module of `path` that holds `inside` into the session and
    // fills `mod` with its record; false when either step failed.
    bool describeModule(const char *path, uintptr_t inside, IMAGEHLP_MODULE *mod);
};

}  // namespace zdiag::test

#endif
