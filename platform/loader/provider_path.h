// Where the debug-help provider's file is looked for.
#ifndef ZDIAG_PLATFORM_PROVIDER_PATH_H
#define ZDIAG_PLATFORM_PROVIDER_PATH_H

#include <stddef.h>

namespace zdiag {

// Finds `file` (a bare file name) for the object that holds this code
// (libzdiag.so, or a program linked with the static library): beside that
// object, else in each directory of its run path (DT_RUNPATH, else
// DT_RPATH; "$ORIGIN" is the object's directory), in order. Writes the
// full path of the first that exists. Only full paths are ever formed: the
// environment and the loader's search list play no part.
bool findProviderFile(const char *file, char *path, size_t capacity);

// Where findProviderFile looks, in its order, for a message: "DIR (beside
// OBJECT)", then "DIR (run path of OBJECT)" for each directory of the run
// path it uses, separated by ", ", cut to `capacity`.
void describeProviderSearch(char *text, size_t capacity);

// The same search among `runPath`'s ':'-separated directories alone, for a
// given object directory; used by findProviderFile and by tests.
bool findInRunPath(const char *runPath, const char *origin, const char *file, char *path, size_t capacity);

}  // namespace zdiag

#endif
