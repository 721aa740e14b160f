// Opening files for appending in directories that other users may share.
#ifndef ZDIAG_UTIL_SAFE_OPEN_H
#define ZDIAG_UTIL_SAFE_OPEN_H

#include <stdio.h>

namespace zdiag {

// Opens `path` for appending (and reading, with `alsoRead`), creating it
// when missing. Never follows a symbolic link at the last component and
// never leaks the descriptor into a program the host starts (O_CLOEXEC).
// Null on failure, with errno set.
FILE *openForAppend(const char *path, bool alsoRead = false);

}  // namespace zdiag

#endif
