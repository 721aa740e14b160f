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

// Creates `path` empty for writing, with the same care.
FILE *openTruncated(const char *path);

// True when `path` is a directory, not a symbolic link, that belongs to the
// process's own user or to the superuser: a log directory that another user
// could redirect or read is not used. With errno set when false.
bool isOwnDirectory(const char *path);

}  // namespace zdiag

#endif
