// dlopen of the built library for tests of start-up, shut-down and the environment at load.
#include "tests/support/library_loader.h"

#include <dlfcn.h>
#include <stdlib.h>

#include <fstream>

namespace zdiag::test {

// Paths fixed at build time name the library and its provider; the library is loaded from there or
// from a staged copy, and its symbols are then looked up through the returned handle.
const char *sharedLibraryPath() { return ZDIAG_TEST_SHARED_LIBRARY; }

void *loadLibraryWithEnv(const EnvList &env, std::string *error, const char *path) {
    // Set before dlopen, which runs the library's constructors; existing values are overwritten
    // and stay set afterwards.
    for (const auto &[name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    // RTLD_NOW makes an unresolved function fail here instead of at its first call.
    void *handle = dlopen(path ? path : sharedLibraryPath(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr && error != nullptr) *error = dlerror();
    return handle;
}

void *librarySymbol(void *handle, const char *symbol) { return dlsym(handle, symbol); }

const char *providerPath() { return ZDIAG_TEST_PROVIDER; }

static void copyFile(const std::string &from, const std::string &to) {
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary);
    out << in.rdbuf();
}

std::string stageLibrary(const std::string &dir, const char *provider) {
    std::string lib = dir + "/libzdiag.so";
    copyFile(sharedLibraryPath(), lib);
    if (provider != nullptr) copyFile(provider, dir + "/libzdiag_imagehlp.so");
    return lib;
}

}  // namespace zdiag::test
