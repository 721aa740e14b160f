// Binding of the provider's twelve functions for tests.
#include "tests/support/imagehlp_functions.h"

#include <string.h>

#include "platform/process/process.h"

namespace zdiag::test {

// Looks up each function by name and stores it in a typed pointer, null when missing. load() fills
// the pointers through this helper, and describeModule() calls through them, so load() must
// succeed first.
template <class F>
static bool bind(HMODULE module, const char *name, F *out) {
    *out = reinterpret_cast<F>(GetProcAddress(module, name));
    return *out != nullptr;
}

bool ImagehlpFunctions::load() {
    module = LoadLibraryA("imagehlp.dll");
    if (module == nullptr) return false;
    bool ok = true;
    // The &= does not short-circuit, so a missing function fails the load but the remaining ones
    // are still bound.
    ok &= bind(module, "SymCleanup", &SymCleanup);
    ok &= bind(module, "SymFunctionTableAccess", &SymFunctionTableAccess);
    ok &= bind(module, "SymGetLineFromAddr", &SymGetLineFromAddr);
    ok &= bind(module, "SymGetModuleBase", &SymGetModuleBase);
    ok &= bind(module, "SymGetModuleInfo", &SymGetModuleInfo);
    ok &= bind(module, "SymGetOptions", &SymGetOptions);
    ok &= bind(module, "SymGetSymFromAddr", &SymGetSymFromAddr);
    ok &= bind(module, "SymInitialize", &SymInitialize);
    ok &= bind(module, "SymSetOptions", &SymSetOptions);
    ok &= bind(module, "StackWalk", &StackWalk);
    ok &= bind(module, "UnDecorateSymbolName", &UnDecorateSymbolName);
    ok &= bind(module, "SymLoadModule", &SymLoadModule);
    // The result is left out of ok: a provider without this function still loads, and callers must
    // test the pointer for null.
    bind(module, kSymGetInlineCallFromAddrSymbol, &SymGetInlineCallFromAddr);
    return ok;
}

bool ImagehlpFunctions::describeModule(const char *path, uintptr_t inside, IMAGEHLP_MODULE *mod) {
    DWORD64 base = SymGetModuleBase(GetCurrentProcess(), inside);
    // Registers the file at the base found for the inside address, with a size of 1u << 30, which
    // is 1 GiB.
    if (SymLoadModule(GetCurrentProcess(), nullptr, path, nullptr, base, 1u << 30) == 0) return false;
    memset(mod, 0, sizeof *mod);
    // The size must be set after the memset and before the call, which uses it to tell the
    // record's version.
    mod->SizeOfStruct = sizeof *mod;
    return SymGetModuleInfo(GetCurrentProcess(), inside, mod);
}

}  // namespace zdiag::test
