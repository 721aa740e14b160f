// Run-time loading of the libraries the crash layer binds by name.
#ifndef ZDIAG_PLATFORM_LOADER_H
#define ZDIAG_PLATFORM_LOADER_H

#include "platform/base/win_types.h"

namespace zdiag {

// The library names the crash layer asks for, and what stands for each:
//   "imagehlp.dll"  libzdiag_imagehlp.so, beside the object that holds
//                   this code (libzdiag.so, or a program linked with the
//                   static library), else in that object's run path
//   "kernel32.dll"  the tool-help snapshot functions, built in
//   "psapi.dll"     the process-status functions, built in
//   "tlhelp32.dll"  nothing: the tool-help functions have one home here
// Any other name is missing. Failures set ERROR_MOD_NOT_FOUND or
// ERROR_PROC_NOT_FOUND.
HMODULE LoadLibraryA(const char *name);
FARPROC GetProcAddress(HMODULE module, const char *name);

// Why the last LoadLibraryA that failed did: the file it looked for and
// the places it looked, or the file and the dynamic loader's reason it
// could not be loaded. Empty before any failure.
const char *loaderLastFailure();
BOOL FreeLibrary(HMODULE module);

// The file name of the debug-help provider.
constexpr const char *kImagehlpObject = "libzdiag_imagehlp.so";

// Test seam: from now on `name` stands for the shared object at `path`
// (null: for nothing at all), or for the built-in functions that `asName`
// stands for by default. loaderResetOverrides returns to the defaults.
void loaderPointAtObject(const char *name, const char *path);
void loaderPointAtBuiltin(const char *name, const char *asName);
void loaderResetOverrides();

}  // namespace zdiag

#endif
