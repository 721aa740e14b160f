// Loads the built libzdiag.so into the calling process, after setting the environment.
#ifndef ZDIAG_TESTS_SUPPORT_LIBRARY_LOADER_H
#define ZDIAG_TESTS_SUPPORT_LIBRARY_LOADER_H

#include <string>

#include "tests/support/child_process.h"

namespace zdiag::test {

// Path of the libzdiag.so of this build.
const char *sharedLibraryPath();

// Sets `env`, then dlopens `path` (the built library by default). Meant for a
// child process: the library's start-up reads the environment it finds.
// Returns the handle, or null with the loader's message in `error`.
void *loadLibraryWithEnv(const EnvList &env, std::string *error = nullptr,
                         const char *path = nullptr);

// The address of `symbol` in a handle from loadLibraryWithEnv, or null.
void *librarySymbol(void *handle, const char *symbol);

// Path of the debug-help provider of this build.
const char *providerPath();

// Copies libzdiag.so into `dir`, and `provider` beside it under the
// provider's file name unless it is null; returns the copy's path.
std::string stageLibrary(const std::string &dir, const char *provider);

}  // namespace zdiag::test

#endif
