// The canonical form of a file name, computed without allocating.
#ifndef ZDIAG_PLATFORM_CANONICAL_PATH_H
#define ZDIAG_PLATFORM_CANONICAL_PATH_H

#include <stddef.h>

namespace zdiag {

// Writes to `out` the absolute name of `path` with every symbolic link, "."
// and ".." resolved, as the kernel names a mapped file. Safe in a signal
// handler (readlink and getcwd only). False when the name cannot be
// resolved or does not fit `capacity`.
bool canonicalPath(const char *path, char *out, size_t capacity);

}  // namespace zdiag

#endif
